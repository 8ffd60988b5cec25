/*
 * Lays out a LayoutNode tree as indented JSON text that parseStrict reads back. The static makers
 * turn scalars into their final text straight away: strings quoted with escapes, floats in the
 * shortest form that reads back as the same float. Objects and string arrays keep their contents
 * until writing. writeLayout walks the tree recursively through writeValue, writeObject and
 * writeStringArray. It indents with tabs, aligns values after the longest key and puts short
 * string arrays on one line.
 */
#include "model/JsonLayout.h"

#include "model/JsonDocument.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace configuration_json
{
LayoutNode LayoutNode::text (const std::string& value)
{
    LayoutNode node;
    node.scalar = quoted (value);
    return node;
}

LayoutNode LayoutNode::integer (int64_t value)
{
    LayoutNode node;
    node.scalar = std::to_string (value);
    return node;
}

LayoutNode LayoutNode::boolean (bool value)
{
    LayoutNode node;
    node.scalar = value ? "true" : "false";
    return node;
}

LayoutNode LayoutNode::floating (float value)
{
    LayoutNode node;
    node.scalar = floatText (value);
    return node;
}

LayoutNode LayoutNode::stringArray (std::vector<std::string> values)
{
    LayoutNode node;
    node.kind = Kind::stringArray;
    node.strings = std::move (values);
    return node;
}

LayoutNode LayoutNode::object()
{
    LayoutNode node;
    node.kind = Kind::object;
    return node;
}

// Returns the node so that calls chain. Members keep their order, and keys are not checked:
// parseStrict refuses an object that holds a key twice.
LayoutNode& LayoutNode::add (std::string key, LayoutNode value)
{
    members.emplace_back (std::move (key), std::move (value));
    return *this;
}

std::string quoted (const std::string& value)
{
    static const char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve (value.size() + 2);
    out += '"';
    for (const char c : value)
    {
        const auto byte = static_cast<unsigned char> (c);
        switch (byte)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x00: out += "\\0"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20)
                {
                    out += "\\u00";
                    out += hexDigits[byte >> 4];
                    out += hexDigits[byte & 0x0f];
                }
                else
                {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

namespace
{
// std::to_chars: the printf forms without depending on the process's locale, which could
// otherwise put a comma in place of the decimal point.
std::string format (double value, std::chars_format form, int precision)
{
    // FLT_MAX written out in fixed form is 39 digits, well inside this buffer.
    char buffer[400]; // enough for the widest whole float written out in full
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, form, precision);
    return std::string (buffer, result.ptr);
}

// Whether reading the text gives back exactly this float, the way the file is read.
bool readsBackAs (const std::string& text, float value)
{
    // The text is read back through numberFromText and nearestFloat, the same path the file is
    // loaded with.
    const auto parsed = nearestFloat (numberFromText (text));
    return parsed && *parsed == value;
}
} // namespace

std::string floatText (float value)
{
    if (value == 0.0f && std::signbit (value))
        return "-0.0";
    // Whole values get ".0" so they read back as floating and not as integer. For example, 3.0f
    // gives "3.0" and 1e20f gives "100000002004087734272.0".
    if (std::trunc (value) == value)
        return format (value, std::chars_format::fixed, 0) + ".0";
    // Nine significant digits always read back as the same float; fewer keep the file tidy.
    for (const int digits : { 6, 8 })
    {
        auto text = format (value, std::chars_format::general, digits);
        if (readsBackAs (text, value))
            return text;
    }
    return format (value, std::chars_format::general, 9);
}

namespace
{
void indent (std::string& out, int level)
{
    out.append (static_cast<size_t> (level), '\t');
}

bool fitsOnOneLine (const std::vector<std::string>& strings)
{
    // For example, three strings of 10 bytes count 42 and fit; four strings of 12 bytes count 64
    // and are split over several lines.
    if (strings.size() > 4)
        return false;
    size_t width = 0;
    for (const auto& s : strings)
        width += s.size() + 4; // lengths in bytes before escaping
    return width < 60;
}

// Writes a value that starts on a line indented by `level` tabs (the member's line).
void writeValue (std::string& out, const LayoutNode& node, int level);

void writeObject (std::string& out, const LayoutNode& node, int level)
{
    // Key lengths are counted in unescaped bytes. Values line up only when no key needs escaping:
    // with keys "a" and "abc", "a" gets two spaces after its colon.
    size_t longestKey = 0;
    for (const auto& member : node.members)
        longestKey = std::max (longestKey, member.first.size());

    // An object with no members is written over two lines, as "{" and "}".
    out += "{\n";
    for (size_t i = 0; i < node.members.size(); ++i)
    {
        const auto& [key, value] = node.members[i];
        indent (out, level + 1);
        out += quoted (key);
        out += ": ";
        out.append (longestKey - key.size(), ' ');
        writeValue (out, value, level + 1);
        // There is no comma after the last member, since parseStrict refuses trailing commas.
        if (i + 1 < node.members.size())
            out += ',';
        out += '\n';
    }
    indent (out, level);
    out += '}';
}

void writeStringArray (std::string& out, const std::vector<std::string>& strings, int level)
{
    if (strings.empty())
    {
        out += "[ ]";
        return;
    }
    if (fitsOnOneLine (strings))
    {
        out += "[ ";
        for (size_t i = 0; i < strings.size(); ++i)
        {
            if (i > 0)
                out += ", ";
            out += quoted (strings[i]);
        }
        out += " ]";
        return;
    }
    out += "[\n";
    for (size_t i = 0; i < strings.size(); ++i)
    {
        indent (out, level + 1);
        out += quoted (strings[i]);
        if (i + 1 < strings.size())
            out += ',';
        out += '\n';
    }
    indent (out, level);
    out += ']';
}

void writeValue (std::string& out, const LayoutNode& node, int level)
{
    switch (node.kind)
    {
        case LayoutNode::Kind::scalar:      out += node.scalar; break;
        case LayoutNode::Kind::object:      writeObject (out, node, level); break;
        case LayoutNode::Kind::stringArray: writeStringArray (out, node.strings, level); break;
    }
}
} // namespace

std::string writeLayout (const LayoutNode& root)
{
    std::string out;
    // The root starts at level 0, so its members are indented by one tab, and the text ends with a
    // newline.
    writeValue (out, root, 0);
    out += '\n';
    return out;
}
} // namespace configuration_json
