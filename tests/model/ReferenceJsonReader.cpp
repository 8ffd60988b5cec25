#include "tests/model/ReferenceJsonReader.h"

#include "model/JsonTree.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace reference_json
{
using configuration_json::JsonValue;

namespace
{
// nlohmann's SAX interface: the parser itself enforces the grammar (it rejects comments
// unless asked, trailing commas, NaN, "+", control characters and bad UTF-8); the tree
// builder adds the duplicate-key rule.
class Events
{
public:
    using json = nlohmann::json;

    configuration_json::TreeBuilder builder;

    bool null() { return put (JsonValue {}); }

    bool boolean (bool value)
    {
        JsonValue v;
        v.type = JsonValue::Type::boolean;
        v.boolean = value;
        return put (std::move (v));
    }

    bool number_integer (json::number_integer_t value)
    {
        JsonValue v = integer (static_cast<double> (value), std::to_string (value));
        if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
            v.int32 = static_cast<int32_t> (value);
        return put (std::move (v));
    }

    bool number_unsigned (json::number_unsigned_t value)
    {
        JsonValue v = integer (static_cast<double> (value), std::to_string (value));
        if (value <= static_cast<json::number_unsigned_t> (std::numeric_limits<int32_t>::max()))
            v.int32 = static_cast<int32_t> (value);
        return put (std::move (v));
    }

    bool number_float (json::number_float_t value, const json::string_t& written)
    {
        JsonValue v;
        v.number = value;
        v.text = written;
        // The parser hands integers that do not fit 64 bits over as floats; their text
        // still tells them apart (only digits after an optional minus sign).
        v.type = isIntegerText (written) ? JsonValue::Type::integer : JsonValue::Type::floating;
        return put (std::move (v));
    }

    bool string (json::string_t& value)
    {
        JsonValue v;
        v.type = JsonValue::Type::string;
        v.text = std::move (value);
        return put (std::move (v));
    }

    bool binary (json::binary_t&) { return false; } // not produced by the JSON parser

    bool start_object (size_t)
    {
        builder.open (JsonValue::Type::object);
        return true;
    }

    bool key (json::string_t& name) { return builder.key (std::move (name)); }

    bool end_object()
    {
        builder.close (JsonValue::Type::object);
        return true;
    }

    bool start_array (size_t)
    {
        builder.open (JsonValue::Type::array);
        return true;
    }

    bool end_array()
    {
        builder.close (JsonValue::Type::array);
        return true;
    }

    bool parse_error (size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static JsonValue integer (double number, std::string text)
    {
        JsonValue v;
        v.type = JsonValue::Type::integer;
        v.number = number;
        v.text = std::move (text);
        return v;
    }

    static bool isIntegerText (const std::string& text)
    {
        size_t i = (! text.empty() && text[0] == '-') ? 1 : 0;
        if (i == text.size())
            return false;
        for (; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9')
                return false;
        return true;
    }

    bool put (JsonValue v)
    {
        builder.value (std::move (v));
        return true;
    }
};
} // namespace

std::optional<JsonValue> parse (std::string_view text)
{
    Events events;
    const bool parsed = nlohmann::json::sax_parse (text.begin(), text.end(), &events,
                                                   nlohmann::json::input_format_t::json,
                                                   true /* nothing but white space after the value */,
                                                   false /* comments are errors */);
    if (! parsed || ! events.builder.result)
        return std::nullopt;
    return std::move (events.builder.result);
}
} // namespace reference_json
