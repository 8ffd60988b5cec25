// Paths as bytes: what the library, the strips and the synchronisation do with a path that
// is not UTF-8, without JUCE ever reading it as text.
#include "platform/PathBytes.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::foreignFileNames;
using testing_support::ScopedWorkingDirectory;

namespace
{
// Builds a juce::String from the bytes read as UTF-8, passing the length so the result does not
// depend on a terminator.
juce::String utf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}
} // namespace

TEST (PathBytes, EveryByteSurvivesAJuceStringAndAFile)
{
    // The foreign names, plus one path for each byte value from 1 to 255 except '/', each placed
    // first in a long name; byte 0 is left out because a NUL ends a path, as the last check shows.
    std::vector<std::string> paths;
    for (const auto& name : foreignFileNames())
        paths.push_back ("/samples/" + name.name);
    for (int byte = 1; byte < 256; ++byte)
        if (byte != '/')
            paths.push_back ("/samples/" + std::string (1, (char) byte) + std::string (60, 'x') + ".wav");

    for (const auto& path : paths)
    {
        // Each path must come back byte for byte, both through a juce::String and through a
        // juce::File.
        EXPECT_EQ (platform::bytesOf (platform::stringFromBytes (path)), path);
        EXPECT_EQ (platform::bytesOf (platform::fileFromBytes (path)), path);
    }
    // A NUL inside the bytes ends the path: "/a\0b" comes back as "/a".
    EXPECT_EQ (platform::bytesOf (platform::stringFromBytes (std::string ("/a\0b", 4))), "/a");
}

TEST (PathBytes, FilesAreMadeFromPathsAsJuceMakesThemFromText)
{
    testing_support::TemporaryFolder temporary;
    const auto home = temporary.path() / "home";
    const auto run = temporary.path() / "run";
    fs::create_directories (home);
    fs::create_directories (run);
    // HOME and the working directory point into the temporary folder, so that "~" and relative
    // forms resolve to places the expected values can name.
    testing_support::ScopedEnvironment homeVariable ("HOME", home.string());
    ScopedWorkingDirectory workingDirectory (run);

    // The forms a path takes in a configuration file, in UTF-8: the same file as JUCE's.
    const char* forms[] = { "/a/b.wav", "/a/b/", "/a//b", "/a/./b", "/a/b/../c.wav", "/", "Samples", "Samples/kick.wav",
                            "./kick.wav", "../kick.wav", "a/../b", "~", "~/Samples", "~/Samples/", "/a/Zo\xc3\xab" };
    // Each form must give the same full path that JUCE gives when it reads the form as UTF-8 text
    // relative to the working directory, so "." and ".." are folded and "~" is expanded.
    for (const auto* form : forms)
        EXPECT_EQ (platform::fileFromBytes (form).getFullPathName(),
                   juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (form)).getFullPathName())
            << form;

    // The same forms around a name that is not UTF-8.
    const auto name = foreignFileNames()[0].name;
    // The expected results are bytes: "../" + name resolves from run, which is temporary/run, to
    // temporary/name.
    const std::vector<std::pair<std::string, std::string>> resolved {
        { "/a/" + name, "/a/" + name },
        { "/a//" + name + "/", "/a/" + name },
        { "/a/./b/../" + name, "/a/" + name },
        { name, run.string() + "/" + name },
        { "./" + name, run.string() + "/" + name },
        { "../" + name, temporary.path().string() + "/" + name },
        { "~/" + name, home.string() + "/" + name },
    };
    for (const auto& [path, file] : resolved)
        EXPECT_EQ (platform::bytesOf (platform::fileFromBytes (path)), file) << path;

    // An empty path, or one that starts with a NUL, gives a default juce::File; a NUL later on
    // cuts the path short.
    EXPECT_EQ (platform::fileFromBytes (""), juce::File());
    EXPECT_EQ (platform::fileFromBytes (std::string ("\0/a", 3)), juce::File());
    EXPECT_EQ (platform::bytesOf (platform::fileFromBytes (std::string ("/a\0b", 4))), "/a");
    // Only a leading "/" or "~/" makes a path absolute; a bare name or an empty path is relative.
    EXPECT_TRUE (platform::isAbsolutePath ("/" + name));
    EXPECT_TRUE (platform::isAbsolutePath ("~/" + name));
    EXPECT_FALSE (platform::isAbsolutePath (name));
    EXPECT_FALSE (platform::isAbsolutePath (""));
}

TEST (PathBytes, NamesLabelsAndExtensionsAreCutFromTheBytes)
{
    // a is "A" followed by a single byte that is not UTF-8 on its own.
    const std::string a = "A\xe0";
    // A dot in a folder name never starts an extension ("/s.A\xe0/kick"), a leading dot belongs to
    // the name (".hits"), and a path ending in '/' has an empty name.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // path, file name, name without extension
        { "/s/" + a + ".wav", a + ".wav", a },
        { "/s/kick.drum." + a, "kick.drum." + a, "kick.drum" },
        { "/s." + a + "/kick", "kick", "kick" },
        { "/s/.hits", ".hits", ".hits" },
        { "/s/.hits." + a, ".hits." + a, ".hits" },
        { "/s/\x80\xc1\xbf/", "", "" },
        { a, a, a },
        { "/", "", "" },
    };
    for (const auto& [path, name, label] : cases)
    {
        EXPECT_EQ (platform::fileNameOf (path), name) << path;
        EXPECT_EQ (platform::nameWithoutExtension (path), label) << path;
    }

    // Matching ignores case ("x.WaV") and needs a dot right before the extension: "x\xe0wav" has
    // none, and "wav" alone is not a match, while ".wav" alone is.
    for (const auto& name : foreignFileNames())
        EXPECT_TRUE (platform::hasExtension ("/s/" + name.name, ".wav")) << name.what;
    EXPECT_TRUE (platform::hasExtension ("/s/.wav", ".wav"));
    EXPECT_TRUE (platform::hasExtension ("/s/x.WaV", ".wav"));
    EXPECT_FALSE (platform::hasExtension ("/s/x.wav\xe0", ".wav"));
    EXPECT_FALSE (platform::hasExtension ("/s/x\xe0wav", ".wav"));
    EXPECT_FALSE (platform::hasExtension ("wav", ".wav"));
}

TEST (PathBytes, TextForTheScreenReplacesOnlyTheBytesThatAreNotUtf8)
{
    const std::string r = "\xef\xbf\xbd";
    for (const auto& name : foreignFileNames())
    {
        // The shown text must be valid UTF-8 and equal to the name's title, with spaces as
        // underscores, followed by the name's last four bytes.
        const auto shown = platform::displayableText (name.name);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (shown.toRawUTF8(), (int) shown.getNumBytesAsUTF8())) << name.what;
        EXPECT_EQ (shown, utf8 (name.title).replaceCharacter (' ', '_') + juce::String (name.name.substr (name.name.size() - 4)))
            << name.what;
    }
    EXPECT_EQ (platform::displayableText ("Zo\xc3\xab \xf0\x9f\xa5\x81"), utf8 ("Zo\xc3\xab \xf0\x9f\xa5\x81"));
    // A NUL ends the text, so "Two\0hidden" shows as "Two".
    EXPECT_EQ (platform::displayableText (std::string ("Two\0hidden", 10)), "Two");
    // A single stray byte becomes U+FFFD, whose UTF-8 bytes are r.
    EXPECT_EQ (platform::displayableText ("end\xe0"), utf8 ("end" + r));
}

TEST (PathBytes, OrderIgnoringCaseIsJucesForUtf8AndLatin1ForStrayBytes)
{
    const char* texts[] = { "", "a", "A", "b", "B.wav", "a.wav", "kick", "Kick", "kick2", "Zo\xc3\xab", "zo\xc3\xab", "zoe",
                            "\xc3\xa0", "\xc3\x80", "\xe5\xb1\xb1", "\xf0\x9f\xa5\x81", "/s/x", "/S/x", "/s/" };
    // Only the signs are compared, because the two functions need not return the same sizes; every
    // pair of valid UTF-8 texts must order the way JUCE orders them.
    const auto sign = [] (int value) { return (value > 0) - (value < 0); };
    for (const auto* a : texts)
        for (const auto* b : texts)
            EXPECT_EQ (sign (platform::compareIgnoringCase (a, b)), sign (juce::String::fromUTF8 (a).compareIgnoreCase (juce::String::fromUTF8 (b))))
                << a << " / " << b;

    // A stray byte reads as its Latin-1 character: after the ASCII letters, beside its own
    // UTF-8 form, and never the end of the text.
    EXPECT_LT (platform::compareIgnoringCase ("Z", "\xe0"), 0);
    // 0xE0 read as Latin-1 is 'à', the same character as the UTF-8 pair C3 A0, so the two compare
    // equal.
    EXPECT_EQ (platform::compareIgnoringCase ("\xe0", "\xc3\xa0"), 0);
    EXPECT_LT (platform::compareIgnoringCase ("A\xe0x", "A\xe0y"), 0);
    EXPECT_GT (platform::compareIgnoringCase ("A\xe0y", "A\xe0X"), 0);
    // 0xC1 is never valid in UTF-8, so both texts are read byte by byte, and 0x80 sorts before
    // 0xC1.
    EXPECT_LT (platform::compareIgnoringCase ("\x80", "\xc1\xbf"), 0);
    // The stray byte is a character rather than an end, so the text that goes on after it
    // ("A\xe0_") is the larger.
    EXPECT_LT (platform::compareIgnoringCase ("A\xe0", "A\xe0_"), 0);
}
