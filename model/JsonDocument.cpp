/*
 * Reads strict JSON text into a JsonValue tree without recursion, and turns number text into
 * doubles and floats. Parser walks the text with one position index and a string holding one
 * bracket per open container. It passes each scalar, each key and each container's opening and
 * closing to TreeBuilder. TreeBuilder counts depth for every container and keeps one key set per
 * open object, but builds frames only up to keptDepth, so deeper containers arrive at their parent
 * as empty values of their type. parseStrict makes a fresh Parser for each text, and the finished
 * tree is taken from builder.result.
 */
#include "model/JsonDocument.h"
#include "model/JsonTree.h"
#include "model/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace configuration_json
{
// A linear scan in member order. In a tree from parseStrict no object holds a key twice, so the
// first match is the only one.
const JsonValue* JsonValue::find (std::string_view key) const
{
    for (const auto& member : members)
        if (member.first == key)
            return &member.second;
    return nullptr;
}

// strtod_l needs a NUL-terminated string, hence the copy. The C locale is made once, on the first
// call, and reused by every later call. Text such as "1e400" overflows to infinity, which
// parseNumber tests with isfinite.
double numberFromText (std::string_view text)
{
    // strtod rounds correctly and gives the denormals and zero that tiny numbers round to;
    // the C locale keeps "." the decimal point.
    static const locale_t cLocale = ::newlocale (LC_ALL_MASK, "C", static_cast<locale_t> (nullptr));
    const std::string terminated (text);
    return ::strtod_l (terminated.c_str(), nullptr, cLocale);
}

std::optional<float> nearestFloat (double number)
{
    // Halfway between the largest float and 2^128 and beyond rounds to infinity.
    constexpr double largest = static_cast<double> (std::numeric_limits<float>::max());
    // At the top of the float range the spacing between floats is 2^104, so FLT_MAX + 2^103 is the
    // rounding boundary. A number exactly on it ties to even, which is 2^128, i.e. infinity; hence
    // the strict comparison.
    constexpr double limit = largest + 0x1p103;
    // NaN also fails the comparison, so it gives nothing as well.
    if (! (std::fabs (number) < limit))
        return std::nullopt;
    // Numbers above FLT_MAX but below the limit round down to FLT_MAX, so they are given as
    // FLT_MAX with their sign. The cast therefore only ever sees values inside the float range.
    return static_cast<float> (std::fabs (number) > largest ? std::copysign (largest, number) : number);
}

TreeBuilder::TreeBuilder() = default;
TreeBuilder::~TreeBuilder() = default;

void TreeBuilder::value (JsonValue v)
{
    put (std::move (v));
}

// depth counts every container, kept or not. A key set is pushed for every object, so duplicate
// keys are refused at any depth, even where no frame is made.
void TreeBuilder::open (JsonValue::Type type)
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
}

// Returns false when the innermost open object already has this key; the parser then fails the
// whole text. It is only called while an object is open, so keySets is never empty here.
bool TreeBuilder::key (std::string name)
{
    if (! keySets.back().insert (name).second)
        return false;
    if (depth <= keptDepth)
        frames.back().pendingKey = std::move (name);
    return true;
}

// depth drops before put so that the closed container goes to its parent's frame, or becomes
// result when it was the root.
void TreeBuilder::close (JsonValue::Type type)
{
    if (type == JsonValue::Type::object)
        keySets.pop_back();
    JsonValue v;
    if (depth <= keptDepth)
    {
        v = std::move (frames.back().value);
        frames.pop_back();
    }
    else
    {
        v.type = type; // kept as an empty container: only its type is ever looked at
    }
    --depth;
    put (std::move (v));
}

// With keptDepth 3, "[[[[1]]]]" works like this: the 1 arrives at depth 4 and is dropped. The
// innermost array then closes to depth 3 and reaches the third frame as an empty array.
void TreeBuilder::put (JsonValue v)
{
    if (depth == 0)
    {
        result = std::move (v);
        return;
    }
    if (depth > keptDepth)
        return;
    auto& parent = frames.back();
    if (parent.value.type == JsonValue::Type::object)
        parent.value.members.emplace_back (std::move (parent.pendingKey), std::move (v));
    else
        parent.value.elements.push_back (std::move (v));
}

namespace
{
// A strict JSON reader without recursion: containers are tracked on an explicit stack, so
// any nesting depth costs one byte per level.
class Parser
{
public:
    explicit Parser (std::string_view input) : text (input) {}

    std::optional<JsonValue> parse()
    {
        static const std::string_view byteOrderMark = "\xef\xbb\xbf";
        if (text.substr (0, byteOrderMark.size()) == byteOrderMark)
            position = byteOrderMark.size();

        // valueDue true means a value must come next. Otherwise the next token must be "," or the
        // bracket that closes the innermost container.
        bool valueDue = true;
        for (;;)
        {
            if (valueDue)
            {
                if (! parseValue (valueDue))
                    return std::nullopt;
                continue;
            }
            // When nothing is open after a value, the single top-level value is complete.
            if (open.empty())
                break;
            const bool inObject = open.back() == '{';
            const char c = nextToken();
            // Taking the byte before testing it does no harm, because every branch that does not
            // match returns failure.
            ++position;
            if (c == ',')
            {
                // Inside an object a comma must be followed by a key and its colon before the
                // member's value.
                if (inObject && ! parseKey())
                    return std::nullopt;
                valueDue = true;
            }
            else if (c == (inObject ? '}' : ']'))
            {
                open.pop_back();
                builder.close (inObject ? JsonValue::Type::object : JsonValue::Type::array);
            }
            else
            {
                return std::nullopt;
            }
        }
        // Only white space may follow the value. Since a NUL byte also ends the text, "1\0x" is
        // accepted.
        if (nextToken() != '\0')
            return std::nullopt;
        return std::move (builder.result);
    }

private:
    std::string_view text;
    size_t position = 0;
    std::string open; // '{' or '[' for each open container
    TreeBuilder builder;

    // Skips white space and gives the byte where the next token starts, without taking it;
    // '\0' at the end of the text (a NUL byte there also ends the text).
    char nextToken()
    {
        while (position < text.size())
        {
            const char c = text[position];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return c;
            ++position;
        }
        return '\0';
    }

    bool take (char expected)
    {
        if (position < text.size() && text[position] == expected)
        {
            ++position;
            return true;
        }
        return false;
    }

    bool takeWord (std::string_view word)
    {
        if (text.substr (position, word.size()) != word)
            return false;
        position += word.size();
        return true;
    }

    // After "," or "{": a key, its colon.
    bool parseKey()
    {
        if (nextToken() != '"')
            return false;
        ++position;
        std::string key;
        // A key given twice in one object makes builder.key fail, and with it the whole parse.
        if (! parseString (key) || ! builder.key (std::move (key)))
            return false;
        if (nextToken() != ':')
            return false;
        ++position;
        return true;
    }

    // One value. A container is opened (and, when empty, closed at once); its first
    // member's key is read, and valueDue stays true for the member's value.
    bool parseValue (bool& valueDue)
    {
        valueDue = false;
        const char c = nextToken();
        switch (c)
        {
            case '{':
            case '[':
            {
                ++position;
                const bool object = c == '{';
                builder.open (object ? JsonValue::Type::object : JsonValue::Type::array);
                // An empty container closes at once, so "{}" never asks for a key and "[]" never
                // asks for a value.
                if (nextToken() == (object ? '}' : ']'))
                {
                    ++position;
                    builder.close (object ? JsonValue::Type::object : JsonValue::Type::array);
                    return true;
                }
                open += c;
                valueDue = true;
                // In an array the first element is simply the next value; in an object its first
                // key and colon must be read now.
                return ! object || parseKey();
            }
            case '"':
            {
                ++position;
                JsonValue v;
                v.type = JsonValue::Type::string;
                if (! parseString (v.text))
                    return false;
                builder.value (std::move (v));
                return true;
            }
            case 't':
            case 'f':
            {
                JsonValue v;
                v.type = JsonValue::Type::boolean;
                v.boolean = c == 't';
                // A word that is cut short or misspelt, such as "tru", fails here because takeWord
                // compares the whole word.
                if (! takeWord (v.boolean ? "true" : "false"))
                    return false;
                builder.value (std::move (v));
                return true;
            }
            case 'n':
                if (! takeWord ("null"))
                    return false;
                builder.value (JsonValue {});
                return true;
            default:
                // Any other byte goes here, including '\0' at the end. parseNumber fails unless it
                // finds '-' or a digit, so empty input and "+1" are refused.
                return parseNumber();
        }
    }

    static int hexValue (char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The four hexadecimal digits after "\u".
    bool takeHex4 (uint32_t& value)
    {
        // This check keeps the four reads inside the text. The position moves even when a digit is
        // bad, but any failure ends the parse anyway.
        if (text.size() - position < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const int digit = hexValue (text[position++]);
            if (digit < 0)
                return false;
            value = (value << 4) | static_cast<uint32_t> (digit);
        }
        return true;
    }

    // The rest of a string after its opening quotation mark.
    bool parseString (std::string& out)
    {
        for (;;)
        {
            if (position >= text.size())
                return false;
            const auto byte = static_cast<unsigned char> (text[position++]);
            if (byte == '"')
                return true;
            // Only raw bytes below 0x20 are refused. Bytes from 0x80 up are copied without any
            // UTF-8 check.
            if (byte < 0x20)
                return false; // control characters must be escaped
            if (byte != '\\')
            {
                out += static_cast<char> (byte);
                continue;
            }
            if (position >= text.size())
                return false;
            switch (text[position++])
            {
                case '"':  out += '"'; break;
                case '\\': out += '\\'; break;
                case '/':  out += '/'; break;
                case 'b':  out += '\b'; break;
                case 'f':  out += '\f'; break;
                case 'n':  out += '\n'; break;
                case 'r':  out += '\r'; break;
                case 't':  out += '\t'; break;
                case '0':  out += '\0'; break;
                case 'u':
                {
                    uint32_t codePoint = 0;
                    if (! takeHex4 (codePoint))
                        return false;
                    if (codePoint >= 0xdc00 && codePoint <= 0xdfff)
                        return false; // a low surrogate without its high one
                    if (codePoint >= 0xd800 && codePoint <= 0xdbff)
                    {
                        uint32_t low = 0;
                        if (! takeWord ("\\u") || ! takeHex4 (low) || low < 0xdc00 || low > 0xdfff)
                            return false;
                        codePoint = 0x10000 + ((codePoint - 0xd800) << 10) + (low - 0xdc00);
                    }
                    utf8::append (out, codePoint);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    bool digits()
    {
        const auto start = position;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9')
            ++position;
        // True only when at least one digit was taken.
        return position > start;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool parseNumber()
    {
        const auto start = position;
        take ('-');
        // A leading "0" is taken alone, so in "01" the number ends after the 0. The "1" then fails
        // as the next token, whether inside a container or at the top level.
        if (! take ('0') && ! (position < text.size() && text[position] >= '1' && text[position] <= '9' && digits()))
            return false;
        bool integer = true;
        if (take ('.'))
        {
            integer = false;
            if (! digits())
                return false;
        }
        if (take ('e') || take ('E'))
        {
            integer = false;
            if (! take ('+'))
                take ('-');
            if (! digits())
                return false;
        }

        const auto written = text.substr (start, position - start);
        JsonValue v;
        v.type = integer ? JsonValue::Type::integer : JsonValue::Type::floating;
        v.text = std::string (written);
        // Integers beyond 64 bits fail integerValue and fall through. For example,
        // "18446744073709551616" keeps the integer type and its written text, and gets the double
        // 1.8446744073709552e19.
        if (integer && integerValue (written, v))
        {
            builder.value (std::move (v));
            return true;
        }
        // Floats, and integers beyond 64 bits: their text still tells them apart.
        v.number = numberFromText (written);
        // Underflow is accepted: "1e-400" reads as 0.
        if (! std::isfinite (v.number))
            return false; // beyond the double range
        builder.value (std::move (v));
        return true;
    }

    // An integer within 64 bits (signed when negative, unsigned otherwise).
    static bool integerValue (std::string_view written, JsonValue& v)
    {
        const char* first = written.data();
        const char* last = written.data() + written.size();
        // written is never empty here: parseNumber has taken at least one digit.
        if (written[0] == '-')
        {
            int64_t value = 0;
            if (std::from_chars (first, last, value).ec != std::errc())
                return false;
            v.number = static_cast<double> (value);
            // The text is rewritten from the value, so "-0" becomes "0". Its number is then +0.0,
            // not -0.0.
            v.text = std::to_string (value);
            // For example, "-2147483649" keeps its 64-bit value but gets no int32.
            if (value >= std::numeric_limits<int32_t>::min())
                v.int32 = static_cast<int32_t> (value);
            return true;
        }
        uint64_t value = 0;
        if (std::from_chars (first, last, value).ec != std::errc())
            return false;
        v.number = static_cast<double> (value);
        v.text = std::to_string (value);
        if (value <= static_cast<uint64_t> (std::numeric_limits<int32_t>::max()))
            v.int32 = static_cast<int32_t> (value);
        return true;
    }
};
} // namespace

std::optional<JsonValue> parseStrict (std::string_view text)
{
    return Parser (text).parse();
}
} // namespace configuration_json
