// Names that are not UTF-8 are shown with U+FFFD for each stray byte, and JUCE strings made
// from them keep their bytes.

#include "ui/FileItemComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
juce::String bytes (const std::string& raw)
{
    return juce::String::fromUTF8 (raw.data(), (int) raw.size());
}

juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}
} // namespace

TEST (DisplayableText, ReplacesEachByteThatIsNotPartOfValidUtf8)
{
    const std::string r = "\xef\xbf\xbd"; // U+FFFD
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "plain", "plain" },
        { "Zo\xc3\xab \xe5\xb1\xb1 \xf0\x9f\xa5\x81", "Zo\xc3\xab \xe5\xb1\xb1 \xf0\x9f\xa5\x81" },
        { "Caf\xe9_snare", "Caf" + r + "_snare" },
        { "\xe9\xa9\xe9", r + r + r }, // Latin-1 bytes that look like a sequence
        { "/a\xc0\xaf" "b", "/a" + r + r + "b" },  // overlong "/"
        { "\xed\xa0\x80", r + r + r },             // a surrogate
        { "\xf4\x90\x80\x80", r + r + r + r },     // beyond U+10FFFF
        { "\xf5\x80\x80\x80", r + r + r + r },     // leads only beyond U+10FFFF
        { "end\xe2\x82", "end" + r + r },          // cut off
        { "\x80\xbf", r + r },
        { "\xe0\x80" + std::string (40, 'A'), r + r + std::string (40, 'A') },
    };
    for (const auto& [raw, shown] : cases)
    {
        const auto text = bytes (raw);
        ASSERT_EQ (text.toStdString(), raw) << "the bytes survive in a JUCE string";
        EXPECT_EQ (displayableText (text), utf8 (shown.c_str())) << raw;
    }
}

TEST (DisplayableText, LibraryLabelIsShownReadablyAndCutAtTheRealExtension)
{
    EXPECT_EQ (libraryLabelForPath (bytes ("/s/Caf\xe9.wav")), utf8 ("Caf\xef\xbf\xbd"));
    EXPECT_EQ (libraryLabelForPath (bytes ("/s/\xe9t\xe9s")), utf8 ("\xef\xbf\xbdt\xef\xbf\xbds"));
}
