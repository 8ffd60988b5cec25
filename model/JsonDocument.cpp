#include "model/JsonDocument.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <unordered_set>

namespace configuration_json
{
const JsonValue* JsonValue::find (std::string_view key) const
{
    for (const auto& member : members)
        if (member.first == key)
            return &member.second;
    return nullptr;
}

namespace
{
constexpr size_t keptDepth = 3;

// nlohmann's SAX interface: the parser itself enforces the grammar (it rejects comments
// unless asked, trailing commas, NaN, "+", control characters and bad UTF-8); this handler
// adds the duplicate-key rule and builds the shallow tree.
class TreeBuilder
{
public:
    using json = nlohmann::json;

    std::optional<JsonValue> result;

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
        JsonValue v;
        v.type = JsonValue::Type::integer;
        v.number = static_cast<double> (value);
        v.text = std::to_string (value);
        if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())
            v.int32 = static_cast<int32_t> (value);
        return put (std::move (v));
    }

    bool number_unsigned (json::number_unsigned_t value)
    {
        JsonValue v;
        v.type = JsonValue::Type::integer;
        v.number = static_cast<double> (value);
        v.text = std::to_string (value);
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

    bool start_object (size_t) { return open (JsonValue::Type::object); }

    bool key (json::string_t& name)
    {
        if (! keySets.back().insert (name).second)
            return false; // the same key twice in one object
        if (depth <= keptDepth)
            frames.back().pendingKey = std::move (name);
        return true;
    }

    bool end_object()
    {
        keySets.pop_back();
        return close (JsonValue::Type::object);
    }

    bool start_array (size_t) { return open (JsonValue::Type::array); }

    bool end_array() { return close (JsonValue::Type::array); }

    bool parse_error (size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame
    {
        JsonValue value;
        std::string pendingKey;
    };

    std::vector<Frame> frames;                           // open containers of the kept levels
    std::vector<std::unordered_set<std::string>> keySets; // one per open object, any depth
    size_t depth = 0;                                     // open containers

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

    // Adds a finished value to the innermost open container, when that one is kept.
    bool put (JsonValue value)
    {
        if (depth == 0)
        {
            result = std::move (value);
            return true;
        }
        if (depth > keptDepth)
            return true;
        auto& parent = frames.back();
        if (parent.value.type == JsonValue::Type::object)
            parent.value.members.emplace_back (std::move (parent.pendingKey), std::move (value));
        else
            parent.value.elements.push_back (std::move (value));
        return true;
    }

    bool open (JsonValue::Type type)
    {
        ++depth;
        if (type == JsonValue::Type::object)
            keySets.emplace_back();
        if (depth <= keptDepth)
        {
            Frame frame;
            frame.value.type = type;
            frames.push_back (std::move (frame));
        }
        return true;
    }

    bool close (JsonValue::Type type)
    {
        JsonValue value;
        if (depth <= keptDepth)
        {
            value = std::move (frames.back().value);
            frames.pop_back();
        }
        else
        {
            value.type = type; // kept as an empty container: only its type is ever looked at
        }
        --depth;
        return put (std::move (value));
    }
};
} // namespace

std::optional<JsonValue> parseStrict (std::string_view text)
{
    TreeBuilder builder;
    const bool parsed = nlohmann::json::sax_parse (text.begin(), text.end(), &builder,
                                                   nlohmann::json::input_format_t::json,
                                                   true /* nothing but white space after the value */,
                                                   false /* comments are errors */);
    if (! parsed || ! builder.result)
        return std::nullopt;
    return std::move (builder.result);
}
} // namespace configuration_json
