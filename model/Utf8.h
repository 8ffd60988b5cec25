#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 by the strict rules: shortest forms only, no surrogates, nothing beyond U+10FFFF.
namespace utf8
{
// The length of the well-formed sequence at the start of the text, or 0 when it does not
// start with one (or is empty).
size_t sequenceLength (std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append (std::string& out, uint32_t codePoint);
} // namespace utf8
