/*
 * Checks and writes UTF-8 byte by byte. sequenceLength takes the expected length from the range of
 * the lead byte, then checks each continuation byte, with a narrower range for the second byte
 * after the leads where it could otherwise begin an overlong form, a surrogate or a value past
 * U+10FFFF. append splits a code point into 6-bit groups under the lead prefix for its length.
 */
#include "model/Utf8.h"

namespace utf8
{
size_t sequenceLength (std::string_view text)
{
    if (text.empty())
        return 0;
    const auto lead = static_cast<unsigned char> (text[0]);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, and leads above 0xF4 begin values
    // past U+10FFFF, so these leads keep length 0.
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4;
    if (length == 0 || length > text.size())
        return 0;

    // The second byte's range rules out overlong forms, surrogates and values beyond U+10FFFF.
    const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    // With lead 0xED, a second byte of 0xA0 would begin U+D800, the first surrogate, so the upper
    // bound drops to 0x9F.
    const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    for (size_t k = 1; k < length; ++k)
    {
        const auto byte = static_cast<unsigned char> (text[k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf))
            return 0;
    }
    return length;
}

void append (std::string& out, uint32_t codePoint)
{
    if (codePoint < 0x80)
    {
        out += static_cast<char> (codePoint);
    }
    else if (codePoint < 0x800)
    {
        out += static_cast<char> (0xc0 | (codePoint >> 6));
        out += static_cast<char> (0x80 | (codePoint & 0x3f));
    }
    else if (codePoint < 0x10000)
    {
        out += static_cast<char> (0xe0 | (codePoint >> 12));
        out += static_cast<char> (0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (codePoint & 0x3f));
    }
    else
    {
        out += static_cast<char> (0xf0 | (codePoint >> 18));
        out += static_cast<char> (0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char> (0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (codePoint & 0x3f));
    }
}
} // namespace utf8
