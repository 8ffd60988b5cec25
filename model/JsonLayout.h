#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace configuration_json
{
// A value to be written by writeLayout: a scalar already in its JSON form, an object with
// members in insertion order, or an array of strings.
struct LayoutNode
{
    enum class Kind
    {
        scalar,
        object,
        stringArray
    };

    Kind kind = Kind::scalar;
    std::string scalar;
    std::vector<std::pair<std::string, LayoutNode>> members;
    std::vector<std::string> strings;

    static LayoutNode text (const std::string& value);
    static LayoutNode integer (int64_t value);
    static LayoutNode boolean (bool value);
    static LayoutNode floating (float value); // value must be finite
    static LayoutNode stringArray (std::vector<std::string> values);
    static LayoutNode object();

    LayoutNode& add (std::string key, LayoutNode value);
};

// A string in double quotes with the file's escapes: \" \\ \0 \b \t \n \f \r, \u00XX for
// the other bytes below 0x20; every other byte (0x7F and 0x80 to 0xFF included) unchanged.
std::string quoted (const std::string& value);

// A finite 32-bit float: whole values as their decimal integer with ".0", negative zero as
// "-0.0", others as the first of "%g", "%.8g" and "%.9g" that reads back as the same float.
std::string floatText (float value);

// The file's text of a root object: tab indentation, the values of each object aligned in
// one column, "[ ]" for an empty array, short string arrays on one line, a final line feed.
std::string writeLayout (const LayoutNode& root);
} // namespace configuration_json
