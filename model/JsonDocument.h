#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace configuration_json
{
// One parsed JSON value. Integers (numbers written without fraction and exponent) keep
// their written text so that values beyond 64 bits can still be told from floats.
struct JsonValue
{
    enum class Type
    {
        null,
        boolean,
        integer,
        floating,
        string,
        array,
        object
    };

    Type type = Type::null;
    bool boolean = false;
    std::optional<int32_t> int32; // integers within the signed 32-bit range
    double number = 0.0;          // integers and floats
    std::string text;             // a string's content, or a number as written
    std::vector<JsonValue> elements;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member with this key, or nullptr.
    const JsonValue* find (std::string_view key) const;
};

// Parses strict JSON: exactly one value and nothing after it but white space; no comments,
// no trailing commas, no NaN or infinities, no "+" before numbers, no raw control
// characters in strings, and no key twice in one object. Strings hold their bytes as
// written: the writer writes file names byte for byte, so bytes that are not UTF-8 are
// taken as they are, and "\0" stands for NUL, as the writer writes it. A UTF-8 byte order
// mark at the start is skipped, and a NUL byte where a token would start ends the text.
// Returns nothing when the text breaks one of these rules.
//
// Only the first three levels of containers are kept with their contents (root, its
// members, their members): nothing deeper is ever read, so deeper containers are kept as
// empty containers of their type. That also keeps absurdly nested input from costing
// memory or a deep recursive destruction.
std::optional<JsonValue> parseStrict (std::string_view text);

// The double that a JSON number's text stands for, rounded to nearest whatever the
// process's locale; infinite when it lies beyond the double range.
double numberFromText (std::string_view text);

// The 32-bit float that a number read from the file becomes: the nearest one, or nothing
// when the number rounds beyond the largest float.
std::optional<float> nearestFloat (double number);
} // namespace configuration_json
