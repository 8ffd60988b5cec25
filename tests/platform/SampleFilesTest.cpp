// A library folder from an older system: listed, sorted and opened by the bytes of its names.
#include "platform/PathBytes.h"
#include "platform/RegularFile.h"
#include "platform/SampleFiles.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
using testing_support::foreignFileNames;

namespace
{
// Reads the file whole in binary mode, so the title test gets the exact bytes to patch and write
// back.
std::string contentOf (const fs::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Each test gets a fresh temporary folder; `folder` is only a path inside it until a test creates
// it, so a test that never creates it sees no folder at all.
class SampleFolder : public ::testing::Test
{
protected:
    // A short mono WAV at the given path, with an "INAM" title when one is given: written
    // under a plain name and renamed, so that the writer never sees the path.
    void writeSampleAt (const fs::path& path, int length, const juce::String& title = {})
    {
        const auto plain = temporary.path() / "plain-writing.wav";
        // A 440 Hz sine at 44100 Hz, so the samples read back later have a magnitude above zero.
        testing_support::writeWav (juce::File (plain.string()), 44100.0, { testing_support::sine (length, 44100.0, 440.0) },
                                   title);
        fs::rename (plain, path);
    }

    testing_support::TemporaryFolder temporary;
    // Declared after `temporary`, so that member is built first and its path is ready here.
    const fs::path folder = temporary.path() / testing_support::foreignFolderName;
};
} // namespace

TEST_F (SampleFolder, NamesThatAreNotUtf8AreListedWithTheirBytesInOrder)
{
    fs::create_directory (folder);
    for (const auto& name : foreignFileNames())
        writeSampleAt (folder / name.name, 100);
    // Around them: what the library leaves out.
    std::ofstream (folder / "notes\xe0.txt") << "not a sample";
    // A folder named like a sample, and a subfolder whose sample is not in the expected list: only
    // this folder's own files are listed.
    fs::create_directory (folder / "folder\xe0.wav");
    fs::create_directory (folder / "sub");
    writeSampleAt (folder / "sub" / foreignFileNames()[0].name, 100);
    ASSERT_EQ (::mkfifo ((folder / "pipe\xe0.wav").c_str(), 0600), 0);
    // A link to a missing file is not listed, while the next link, to the second sample, is listed
    // under its own name.
    fs::create_symlink (folder / "missing.wav", folder / "dangling\xe0.wav");
    fs::create_symlink (folder / foreignFileNames()[1].name, folder / "\xe0link.wav");

    std::vector<std::string> expected;
    for (const auto& name : testing_support::foreignFileNamesInListingOrder())
        expected.push_back ((folder / name).string());
    expected.push_back ((folder / "\xe0link.wav").string()); // a link to a sample is one; it sorts as Latin-1 a grave

    EXPECT_EQ (platform::listSampleFiles (folder.string()), expected);
    EXPECT_EQ (platform::listSampleFiles (folder.string() + "/"), expected);
}

TEST_F (SampleFolder, OrderIsByFullPathIgnoringCaseThenByBytes)
{
    fs::create_directory (folder);
    // Each file holds only "x", so a name ending in .wav or .WAV is listed by its name alone,
    // whatever its content.
    for (const auto* name : { "b.wav", "A.WAV", "a.wav", "c\xe0.wav", "C\xe0.wav", ".hidden.wav", "\xe0.wav", "\xc3\xa0.wav" })
        std::ofstream (folder / name) << "x";

    std::vector<std::string> expected;
    // Case is ignored first and bytes break ties: "A.WAV" and "a.wav" match, and 'A' (0x41) is
    // below 'a' (0x61); '.' (0x2E) puts the hidden file first; a name starting with byte 0xc3
    // precedes one starting with 0xe0.
    for (const auto* name : { ".hidden.wav", "A.WAV", "a.wav", "b.wav", "C\xe0.wav", "c\xe0.wav", "\xc3\xa0.wav", "\xe0.wav" })
        expected.push_back ((folder / name).string());
    EXPECT_EQ (platform::listSampleFiles (folder.string()), expected);
}

TEST_F (SampleFolder, NothingIsListedWhereThereIsNoFolder)
{
    // A file, a path that does not exist and an empty string each give an empty list.
    std::ofstream (temporary.path() / "file\xe0.wav") << "x";
    EXPECT_TRUE (platform::listSampleFiles ((temporary.path() / "file\xe0.wav").string()).empty());
    EXPECT_TRUE (platform::listSampleFiles (folder.string()).empty());
    EXPECT_TRUE (platform::listSampleFiles ("").empty());
}

TEST_F (SampleFolder, SamplesNamedInLatin1OpenAndReadThroughEveryKindOfStream)
{
    fs::create_directory (folder);
    std::vector<std::pair<std::string, int>> samples;
    for (size_t i = 0; i < foreignFileNames().size(); ++i)
    {
        // Lengths 100, 110, 120 and on, so a reader opened on the wrong file reports the wrong
        // lengthInSamples.
        samples.emplace_back ((folder / foreignFileNames()[i].name).string(), 100 + 10 * (int) i);
        writeSampleAt (samples.back().first, samples.back().second);
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (const auto& [path, length] : samples)
    {
        for (const int readAhead : { 0, 4096 })
        {
            const auto file = platform::fileFromBytes (path);
            ASSERT_TRUE (file.existsAsFile()) << path;
            const auto reader = platform::createReaderFor (formats, file, readAhead);
            ASSERT_NE (reader, nullptr) << path;
            EXPECT_EQ (reader->lengthInSamples, length);
            juce::AudioBuffer<float> read (1, length);
            // Reads all `length` samples from the start into channel 0, left channel only, as the
            // file is mono.
            EXPECT_TRUE (reader->read (&read, 0, length, 0, true, false));
            EXPECT_NE (read.getMagnitude (0, length), 0.0f);
        }
    }

    // A name that is no sample's, and one that is nowhere.
    const auto text = folder / "notes\xe0.txt";
    // A real WAV under a .txt name still gives no reader, so the choice rests on the name, not the
    // content.
    fs::copy_file (samples[0].first, text);
    EXPECT_EQ (platform::createReaderFor (formats, platform::fileFromBytes (text.string())), nullptr);
    EXPECT_EQ (platform::createReaderFor (formats, platform::fileFromBytes ((folder / "gone\xe0.wav").string())), nullptr);
}

TEST_F (SampleFolder, OnlyRegularFilesAreOpenedAndNothingWaits)
{
    // What a sample's path may lead to.
    fs::create_directory (folder);
    writeSampleAt (folder / "kick\xe0.wav", 100);
    // Opening a FIFO for reading with no writer waits, as may reading a terminal with no input;
    // /dev/zero is a device and a folder is no file, so none of these is regular.
    ASSERT_EQ (::mkfifo ((folder / "pipe\xe0.wav").c_str(), 0600), 0);
    testing_support::SilentTerminal terminal;
    fs::create_symlink (terminal.slavePath(), folder / "terminal.wav");
    fs::create_symlink ("/dev/zero", folder / "zero.wav");
    fs::create_symlink (folder / "pipe\xe0.wav", folder / "pipe-link.wav");
    fs::create_symlink (folder / "kick\xe0.wav", folder / "link.wav");
    fs::create_directory (folder / "folder.wav");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::pair<const char*, bool> cases[] = {
        { "kick\xe0.wav", true },  { "link.wav", true },       { "pipe\xe0.wav", false }, { "pipe-link.wav", false },
        { "terminal.wav", false }, { "zero.wav", false },      { "folder.wav", false },
    };
    // Given the FIFO's path and the terminal, it ends a wait on them, so a wait fails the check
    // below instead of hanging the test.
    testing_support::StuckReaderWatchdog watchdog ({ (folder / "pipe\xe0.wav").string() }, { &terminal });
    // A link to a sample opens while a link to the FIFO does not: what counts is the file the link
    // leads to.
    for (const auto& [name, readable] : cases)
        for (const int readAhead : { 0, 4096 })
        {
            const auto reader = platform::createReaderFor (formats, platform::fileFromBytes ((folder / name).string()), readAhead);
            EXPECT_EQ (reader != nullptr, readable) << name << ", reading ahead " << readAhead;
        }
    EXPECT_FALSE (watchdog.hadToRelease()) << "an open or a read waited on the pipe or the terminal";
}

TEST_F (SampleFolder, ATitleInsideTheFileInLatin1IsShownReadably)
{
    // JUCE's writer keeps the title's UTF-8; the title is then patched to a Latin-1 a grave
    // before ASCII, as an older program would have written it.
    fs::create_directory (folder);
    const auto path = folder / foreignFileNames()[0].name;
    // '#' is ASCII, so JUCE writes it as one byte, and the patch below swaps it for one byte
    // without changing any length in the file.
    writeSampleAt (path, 100, "Voil#_une_caisse_claire_au_titre_long_et_ancien");
    auto bytes = contentOf (path);
    const auto at = bytes.find ("Voil#");
    ASSERT_NE (at, std::string::npos);
    bytes[at + 4] = '\xe0';
    std::ofstream (path, std::ios::binary | std::ios::trunc) << bytes;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto reader = platform::createReaderFor (formats, platform::fileFromBytes (path.string()));
    ASSERT_NE (reader, nullptr);
    // bytesOf takes back the raw bytes of the title string, which displayableText turns into
    // readable text.
    const auto title = platform::displayableText (platform::bytesOf (reader->metadataValues["INAM"]));
    // The framework reads a title that is not UTF-8 as Windows-1252.
    EXPECT_EQ (title, juce::String::fromUTF8 ("Voil\xc3\xa0_une_caisse_claire_au_titre_long_et_ancien"));
}
