/*
 * Exercises one folder row and its file rows on their own. It covers which directory entries
 * become file rows, how a file row's title comes from a stored name or from the file name, and how
 * the rows lay out, paint and answer clicks and hovering. Titles arrive from a SampleReader only
 * after its reads finish, so title checks first wait through waitForSampleReads or pumpUntil.
 * Pipes, sockets, links and a faulty mounted file system are placed in folders to show that
 * neither listing nor title reading blocks. Geometry follows from a 50-pixel header, file rows 50
 * tall and indented by 50, and 50 for the empty-folder text.
 */
#include "ui/FileItemComponent.h"
#include "ui/FolderItemComponent.h"

#include "tests/ui_library/LibraryTestSupport.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/SampleReads.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace library_testing;

namespace
{
// Colours expected in rendered pixels for the tree lines, the divider under a file row and a
// hovered file row.
const juce::Colour treeLine (0xff303030);
const juce::Colour divider (0xff808080);
const juce::Colour hoverBackground (0xff202020);

// Button texts used to find buttons. The folder button switches between the open and the closed
// glyph as the row toggles.
const juce::juce_wchar folderOpenGlyph = 0xf07c;
const juce::juce_wchar folderClosedGlyph = 0xf07b;
const juce::juce_wchar removeGlyph = 0xf00d;
const juce::juce_wchar playGlyph = 0xf04b;

// The titles of the file rows, once the reader has answered what they asked.
std::vector<juce::String> fileTitles (FolderItemComponent& row)
{
    // A failed wait is recorded but the titles are still collected, so a later comparison shows
    // what the rows held.
    EXPECT_TRUE (testing_support::waitForSampleReads());
    std::vector<juce::String> titles;
    for (auto* item : descendantsOfType<FileItemComponent> (row))
        titles.push_back (labelTexts (*item).at (0));
    return titles;
}

juce::Label& nameLabelOf (FolderItemComponent& row)
{
    // The empty-folder text is the first label, the folder's label the second.
    return *childrenOfType<juce::Label> (row).at (1);
}

// A 300-pixel row over a folder of samples s000.wav, s001.wav, ... (titled s000, s001, ...).
void openRowOfNumberedSamples (FolderItemComponent& row, const juce::File& folder, int count)
{
    // Three-digit numbers keep case-insensitive name order equal to numeric order; for example,
    // s010 sorts after s009 instead of right after s001.
    for (int i = 0; i < count; ++i)
        writeSample (folder.getChildFile ("s" + juce::String (i).paddedLeft ('0', 3) + ".wav"));
    // The width is set before the folder so file rows are laid out at 300 − 50 = 250 wide. The
    // height of 0 is replaced by the row's own height.
    row.setBounds (0, 0, 300, 0);
    row.setFolder (folder, true);
}

using PipeWatchdog = testing_support::StuckReaderWatchdog;

// A listening Unix socket bound at a path inside a folder.
class BoundSocket
{
public:
    // The path must leave at least one byte of sun_path unused, so the zero-initialised address
    // stays terminated. A longer path, or a failed socket call, throws.
    explicit BoundSocket (const std::string& path) : fd (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof (address.sun_path))
            throw std::runtime_error ("cannot make a socket at " + path);
        path.copy (address.sun_path, path.size());
        // listen makes this a listening socket, which exists in the folder as a socket entry until
        // the destructor closes the descriptor.
        if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, 1) != 0)
            throw std::runtime_error ("cannot bind a socket at " + path);
    }
    ~BoundSocket() { ::close (fd); }
    // Copying is deleted so that one descriptor is never closed twice.
    BoundSocket (const BoundSocket&) = delete;
    BoundSocket& operator= (const BoundSocket&) = delete;

private:
    int fd;
};
} // namespace

// Only names ending in .wav, in any case, directly inside the folder count. A text file, a sample
// in a subfolder and a directory named folder.wav are all left out. The sort ignores case, so
// .hidden comes first and A, b, c and D interleave, each titled by its file name without the
// extension.
TEST (FolderItemComponent, ListsOnlyWavFilesDirectlyInsideSortedWithoutRegardToCase)
{
    testing_support::TemporaryFolder temporary;
    const auto folder = temporary.file();
    for (auto name : { "b.wav", "A.WAV", "c.wav", "D.wav", ".hidden.wav", "mixed.Wav" })
        writeSample (folder.getChildFile (name));
    ASSERT_TRUE (folder.getChildFile ("notes.txt").replaceWithText ("not a sample"));
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory());
    writeSample (folder.getChildFile ("sub").getChildFile ("deep.wav"));
    ASSERT_TRUE (folder.getChildFile ("folder.wav").createDirectory());

    FolderItemComponent row;
    row.setSize (300, 0);
    row.setFolder (folder, true);

    const std::vector<juce::String> expected { ".hidden", "A", "b", "c", "D", "mixed" };
    EXPECT_EQ (fileTitles (row), expected);
}

TEST (FolderItemComponent, NamesThatAreNotUtf8AreListedSortedTitledAndPlayedFromTheirOwnBytes)
{
    // A folder from an older system: its own name and every file name in Latin-1 or
    // Windows-1252, not UTF-8.
    testing_support::TemporaryFolder temporary;
    // Created through std::filesystem so the folder name's bytes are kept as they are.
    const auto folder = temporary.path() / testing_support::foreignFolderName;
    std::filesystem::create_directory (folder);
    std::map<std::string, std::string> titles;
    for (const auto& name : testing_support::foreignFileNames())
    {
        writeSample (temporary.file().getChildFile ("plain.wav"));
        std::filesystem::rename (temporary.path() / "plain.wav", folder / name.name);
        titles[name.name] = name.title;
    }

    FolderItemComponent row;
    std::vector<std::string> played;
    row.setPreviewCallback ([&played] (const juce::File& file, float) { played.push_back (file.getFullPathName().toStdString()); });
    row.setBounds (0, 0, 300, 0);
    // fileAtBytes gives a File built from the raw path bytes. The row must carry these through
    // unchanged into the paths it hands to the preview callback.
    row.setFolder (fileAtBytes (folder.string()), true);

    EXPECT_EQ (nameLabelOf (row).getText(), utf8 (testing_support::foreignFolderLabel));
    std::vector<juce::String> expectedTitles;
    std::vector<std::string> expectedPaths;
    // foreignFileNamesInListingOrder gives the order in which the row is expected to sort these
    // names.
    for (const auto& name : testing_support::foreignFileNamesInListingOrder())
    {
        expectedTitles.push_back (utf8 (titles.at (name)));
        expectedPaths.push_back ((folder / name).string());
    }
    EXPECT_EQ (fileTitles (row), expectedTitles);

    // playButtonClicked is called directly, with no hovering, so each file row reports its path in
    // listing order.
    for (auto* item : descendantsOfType<FileItemComponent> (row))
        item->playButtonClicked();
    EXPECT_EQ (played, expectedPaths);
}

// Besides one real sample, the folder holds a FIFO, a listening socket and four links. Only the
// real file and the link to a regular file become rows, sorted with linked before Real, so the
// height is 50 + 2 × 50 = 150.
TEST (FolderItemComponent, ListsRegularFilesOnlyAndNeverWaitsOnAPipe)
{
    testing_support::TemporaryFolder temporary, elsewhere;
    const auto folder = temporary.file();
    writeSample (folder.getChildFile ("real.wav"), "Real");
    const auto pipe = folder.getChildFile ("x.wav").getFullPathName().toStdString();
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    BoundSocket socket (folder.getChildFile ("s.wav").getFullPathName().toStdString());

    // Links count as what they lead to.
    writeSample (elsewhere.file().getChildFile ("kick.wav"));
    const std::pair<const char*, juce::File> links[] = {
        { "linked.wav", elsewhere.file().getChildFile ("kick.wav") },
        { "device.wav", juce::File ("/dev/null") },
        { "gone.wav", elsewhere.file().getChildFile ("missing.wav") },
        { "pipe_link.wav", juce::File (pipe) },
    };
    for (const auto& [name, target] : links)
        ASSERT_TRUE (target.createSymbolicLink (folder.getChildFile (name), false)) << name;

    // Given the FIFO path so that, as the message below states, a listing that waited on the pipe
    // shows up through hadToRelease.
    PipeWatchdog watchdog ({ pipe });
    FolderItemComponent row;
    row.setSize (300, 0);
    row.setFolder (folder, true);

    EXPECT_FALSE (watchdog.hadToRelease()) << "the listing waited on the pipe";
    EXPECT_EQ (fileTitles (row), (std::vector<juce::String> { "linked", "Real" }));
    EXPECT_EQ (row.getHeight(), 150);
}

// A FIFO or a socket named like a sample gets its own name as its title, with the extension
// dropped and the underscore shown as a space. Reading that title must not block.
TEST (FileItemComponent, TitleOfAPipeOrASocketIsItsNameAndTheRowNeverWaits)
{
    testing_support::TemporaryFolder temporary;
    const auto pipe = temporary.file().getChildFile ("x_1.wav");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    const auto socketFile = temporary.file().getChildFile ("s_1.wav");
    BoundSocket socket (socketFile.getFullPathName().toStdString());

    PipeWatchdog watchdog ({ pipe.getFullPathName().toStdString() });
    FileItemComponent item;
    item.setFile (pipe);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_FALSE (watchdog.hadToRelease()) << "reading the title waited on the pipe";
    EXPECT_EQ (labelTexts (item).at (0), "x 1");

    // The same item is pointed at a second file, and its title is replaced.
    item.setFile (socketFile);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_EQ (labelTexts (item).at (0), "s 1");
}

// The listing is taken once for each setFolder call. A file written afterwards shows up only when
// setFolder is called again, and then the row grows to 50 + 2 × 50 = 150.
TEST (FolderItemComponent, ListingIsMadeOnceWhenTheFolderIsSet)
{
    testing_support::TemporaryFolder temporary;
    writeSample (temporary.file().getChildFile ("one.wav"));

    FolderItemComponent row;
    row.setSize (300, 0);
    row.setFolder (temporary.file(), true);
    writeSample (temporary.file().getChildFile ("two.wav"));
    EXPECT_EQ (fileTitles (row).size(), 1u);

    row.setFolder (temporary.file(), true);
    EXPECT_EQ (fileTitles (row), (std::vector<juce::String> { "one", "two" }));
    EXPECT_EQ (row.getHeight(), 150);
}

// A stored title is shown as it is, spaces included. With no stored title, an empty one, or a file
// that is not audio, the title is the file name without its last extension and with underscores as
// spaces, so two.dots keeps its inner dot.
TEST (FileItemComponent, TitleComesFromTheInfoNameOrTheFileName)
{
    testing_support::TemporaryFolder temporary;
    const auto folder = temporary.file();

    struct Case
    {
        const char* fileName;
        const char* storedTitle; // nullptr: no "INAM" entry; "garbage": not audio at all
        const char* shown;
    };
    const Case cases[] = {
        { "bk_01.wav", "Big Kick", "Big Kick" },
        { "bk_02.wav", nullptr, "bk 02" },
        { "my_kick_01.wav", nullptr, "my kick 01" },
        { "two.dots.wav", nullptr, "two.dots" },
        { "broken_one.wav", "garbage", "broken one" },
        { "empty.wav", "", "empty" },
        { "spaced_name.WAV", "  Snare  ", "  Snare  " },
    };

    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (c.fileName);
        // The garbage marker writes plain text in place of a sample.
        if (c.storedTitle != nullptr && juce::String (c.storedTitle) == "garbage")
            ASSERT_TRUE (file.replaceWithText ("RIFF? no, just text"));
        else
            writeSample (file, c.storedTitle == nullptr ? juce::String() : juce::String (c.storedTitle));

        // A fresh item for each case, so no title carries over from the last one.
        FileItemComponent item;
        item.setFile (file);
        ASSERT_TRUE (testing_support::waitForSampleReads());
        EXPECT_EQ (labelTexts (item).at (0), juce::String (c.shown)) << c.fileName;
    }
}

// While the faulty file system holds the read, the title is empty. After the 1-second limit, the
// file name is shown, as for an unreadable header. The stored title that arrives when the read is
// let go late is ignored.
TEST (FileItemComponent, ASampleWhoseReadStallsIsTitledByItsNameOnceTheTimeLimitPassesAndNothingWaitsForIt)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    testing_support::TemporaryFolder temporary;
    const auto backing = temporary.file().getChildFile ("Stuck_Loop.wav");
    writeSample (backing, "Loop Title");
    constexpr auto limit = 1s;
    // A SharedResourcePointer shares one reader among all live pointers of its type, so this sets
    // the limit on that one shared instance.
    const juce::SharedResourcePointer<SampleReader> reader;
    reader->setTimeLimit (limit);
    testing_support::HeldRead held (fileSystem, "Stuck_Loop.wav", backing.getFullPathName().toStdString());

    FileItemComponent item;
    item.setFile (held.file());
    ASSERT_TRUE (held.waitUntilHeld());
    EXPECT_EQ (labelTexts (item).at (0), "") << "a title before the header was read";

    // As for a file whose header cannot be read: its name.
    ASSERT_TRUE (pumpUntil ([&] { return labelTexts (item).at (0) == "Stuck Loop"; }))
        << "shows \"" << labelTexts (item).at (0) << "\"";
    held.expectGivenUpOn (limit);

    // The title inside the file, read once the read is released late, is not shown.
    ASSERT_TRUE (held.releaseLate());
    EXPECT_EQ (labelTexts (item).at (0), "Stuck Loop");
}

// The reader that goes while a request it reads for is still held ends that read itself,
// whoever still holds the request, and never answers it.
TEST (SampleReader, GoingEndsTheReadsOfRequestsStillHeldAndWaitsForNone)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    testing_support::TemporaryFolder temporary;
    const auto backing = temporary.file().getChildFile ("Held.wav");
    writeSample (backing, "Held");
    // Held in an optional so the reader can be destroyed at a chosen point while its request is
    // still alive.
    std::optional<SampleReader> reader (std::in_place);
    // A 60-second limit keeps the time limit from ending the read during the test, so only the
    // reader's destruction can end it.
    reader->setTimeLimit (60s);
    testing_support::HeldRead held (fileSystem, "Held.wav", backing.getFullPathName().toStdString());

    bool answered = false;
    // The request handle is kept alive; the callback only records whether an answer ever came.
    auto request = reader->readHeader (held.file(), [&] (std::optional<SampleReader::Header>) { answered = true; });
    ASSERT_TRUE (held.waitUntilHeld());
    // The read is still held here, so a destructor that waited for it would not return until the
    // release below.
    reader.reset();
    held.expectStillHeld ("the reader's end waited for the read");

    ASSERT_TRUE (held.releaseLate());
    // The request outlives the reader and is dropped only now, after the late release.
    request.reset();
    EXPECT_FALSE (answered);
}

// A user row, marked by passing true, drops only the last extension, so a.b.c shows a.b. A name
// whose only dot leads, .hits, is kept whole. The remove button is visible.
TEST (FolderItemComponent, LabelIsTheFolderNameWithoutExtensionForUserFolders)
{
    testing_support::TemporaryFolder temporary;
    const std::pair<const char*, const char*> cases[] = {
        { "Set.01", "Set" }, { "Drums", "Drums" }, { "Kit.old", "Kit" }, { ".hits", ".hits" }, { "a.b.c", "a.b" },
    };

    for (const auto& [name, shown] : cases)
    {
        const auto folder = temporary.file().getChildFile (name);
        ASSERT_TRUE (folder.createDirectory());

        FolderItemComponent row;
        row.setSize (300, 0);
        row.setFolder (folder, true);
        EXPECT_EQ (nameLabelOf (row).getText(), juce::String (shown)) << name;
        ASSERT_NE (buttonWithGlyph (row, removeGlyph), nullptr);
        EXPECT_TRUE (buttonWithGlyph (row, removeGlyph)->isVisible());
    }

    // A dot in a parent folder's name is not an extension of this one.
    const auto parent = temporary.file().getChildFile ("Loops.v2");
    ASSERT_TRUE (parent.getChildFile ("Bass").createDirectory());
    FolderItemComponent row;
    row.setFolder (parent.getChildFile ("Bass"), true);
    EXPECT_EQ (nameLabelOf (row).getText(), "Bass");
}

// Passing false marks the built-in row: its label is fixed whatever the folder, even a missing
// one, and its remove button is hidden.
TEST (FolderItemComponent, BuiltInFolderIsNamedPrynStarterPackAndCannotBeRemoved)
{
    testing_support::TemporaryFolder temporary;
    for (const auto& folder : { temporary.file(), temporary.file().getChildFile ("missing") })
    {
        FolderItemComponent row;
        row.setSize (300, 0);
        row.setFolder (folder, false);
        EXPECT_EQ (nameLabelOf (row).getText(), "Pryn Starter Pack");
        EXPECT_FALSE (buttonWithGlyph (row, removeGlyph)->isVisible());
        EXPECT_EQ (row.getHeight(), 100); // open, with the empty-folder text
    }
}

// Four files give 50 + 4 × 50 = 250. File rows start at x 50 and y 50 and sit 50 apart, so row i
// covers y from 50 + 50i.
TEST (FolderItemComponent, OpenRowWithFourFilesStacksThemAndDrawsTheTree)
{
    testing_support::TemporaryFolder temporary;
    for (auto name : { "1.wav", "2.wav", "3.wav", "4.wav" })
        writeSample (temporary.file().getChildFile (name));

    FolderItemComponent row;
    row.setBounds (0, 0, 300, 0);
    row.setFolder (temporary.file(), true);
    ASSERT_EQ (row.getHeight(), 250);

    const auto items = descendantsOfType<FileItemComponent> (row);
    ASSERT_EQ (items.size(), 4u);
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ (row.getLocalArea (items[i], items[i]->getLocalBounds()), juce::Rectangle<int> (50, 50 + 50 * (int) i, 250, 50));
    EXPECT_FALSE (labelWithText (row, "No audio files exist in this directory")->isVisible());

    const auto image = render (row);
    // The vertical line runs from below the glyph to the middle of the last file row.
    for (int y : { 40, 100, 200, 224 })
        EXPECT_TRUE (near (image.getPixelAt (25, y), treeLine)) << "y " << y;
    // Just past the line's end at y 225 (the middle of the last file row, 200 + 25), nothing is
    // drawn.
    EXPECT_EQ (image.getPixelAt (25, 230).getAlpha(), 0);
    // One tick per file row, at its middle; the fourth at y = 225.
    for (int y : { 75, 125, 175, 225 })
        EXPECT_TRUE (near (image.getPixelAt (40, y), treeLine)) << "tick " << y;
    // y 100 and y 200 lie on boundaries between file rows, midway between ticks.
    EXPECT_EQ (image.getPixelAt (40, 200).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (40, 100).getAlpha(), 0);
}

// A snapshot of any part of the row must match the same pixels of a snapshot of the whole row, at
// scale 1 and at scale 2.
TEST (FolderItemComponent, APaintClippedToAnyAreaGivesTheSamePixelsAsTheWholeRow)
{
    testing_support::TemporaryFolder temporary;
    FolderItemComponent row;
    openRowOfNumberedSamples (row, temporary.file(), 40);
    // Forty files give 50 + 40 × 50 = 2050.
    ASSERT_EQ (row.getHeight(), 2050);

    // File rows, and strips that begin, end or lie inside a tick or between two. (A clip
    // edge across a tick's length would smooth its end differently, ticks or no ticks.)
    const juce::Rectangle<int> areas[] = {
        { 50, 50, 250, 50 },   { 50, 1000, 250, 50 }, { 50, 2000, 250, 50 }, { 0, 74, 300, 1 },
        { 0, 75, 300, 1 },     { 0, 76, 60, 1 },      { 0, 73, 60, 1 },      { 0, 77, 60, 1 },
        { 20, 123, 40, 5 },    { 0, 126, 300, 48 },   { 0, 0, 300, 30 },     { 0, 2020, 300, 30 },
        { 20, 1000, 40, 600 },  { 0, 1174, 300, 3 },   { 10, 598, 45, 107 },
    };
    for (const float scale : { 1.0f, 2.0f })
    {
        const auto whole = row.createComponentSnapshot (row.getLocalBounds(), true, scale);
        for (const auto& area : areas)
        {
            const auto part = row.createComponentSnapshot (area, true, scale);
            // At scale 2, a part starting at (20, 123) maps to (40, 246) in the whole image.
            const auto offset = (area.getPosition().toFloat() * scale).toInt();
            int differing = 0;
            for (int y = 0; y < part.getHeight(); ++y)
                for (int x = 0; x < part.getWidth(); ++x)
                    if (part.getPixelAt (x, y) != whole.getPixelAt (offset.x + x, offset.y + y))
                        ++differing;
            EXPECT_EQ (differing, 0) << area.toString() << " at scale " << scale;
        }
    }
}

// 250 files give 50 + 250 × 50 = 12550. The chosen indices sit on both sides of s099/s100 and
// s199/s200, to check titles and places across those turns.
TEST (FolderItemComponent, HundredsOfFilesKeepTheirPlacesAndTakeThePointer)
{
    testing_support::TemporaryFolder temporary;
    FolderItemComponent row;
    // Made visible because getComponentAt skips invisible components, and the file rows must be
    // found through it.
    row.setVisible (true);
    openRowOfNumberedSamples (row, temporary.file(), 250);
    ASSERT_EQ (row.getHeight(), 50 + 50 * 250);
    const auto items = descendantsOfType<FileItemComponent> (row);
    ASSERT_EQ (items.size(), 250u);
    ASSERT_TRUE (testing_support::waitForSampleReads());

    for (int i : { 0, 1, 98, 99, 100, 101, 199, 200, 249 })
    {
        auto* item = items[(size_t) i];
        EXPECT_EQ (labelTexts (*item).at (0), "s" + juce::String (i).paddedLeft ('0', 3));
        EXPECT_EQ (row.getLocalArea (item, item->getLocalBounds()), juce::Rectangle<int> (50, 50 + 50 * i, 250, 50)) << i;
        // The left end of the row, beside its title, belongs to the row itself.
        EXPECT_EQ (row.getComponentAt (55, 75 + 50 * i), item) << i;
    }

    // Widening to 400 widens every file row to 350 without moving it; the last row stays at 50 +
    // 50 × 249 = 12500.
    row.setSize (400, 0);
    EXPECT_EQ (row.getLocalArea (items[249], items[249]->getLocalBounds()), juce::Rectangle<int> (50, 12500, 350, 50));
    row.toggleExpanded();
    EXPECT_EQ (row.getHeight(), 50);
    EXPECT_EQ (row.getComponentAt (55, 75), nullptr); // closed: the file rows are out of reach
}

// Closing through the button reports one size change and shrinks the row to its header. Reopening
// with toggleExpanded reports a second change and restores 250.
TEST (FolderItemComponent, ClosingShrinksTheRowHidesTheTreeAndReportsOnce)
{
    testing_support::TemporaryFolder temporary;
    for (auto name : { "1.wav", "2.wav", "3.wav", "4.wav" })
        writeSample (temporary.file().getChildFile (name));

    FolderItemComponent row;
    row.setBounds (0, 0, 300, 0);
    row.setFolder (temporary.file(), true);
    int sizeChanges = 0;
    // Set after setFolder, so only the toggles below are counted.
    row.setOnSizeChanged ([&sizeChanges] { ++sizeChanges; });

    auto* folderButton = buttonWithGlyph (row, folderOpenGlyph);
    ASSERT_NE (folderButton, nullptr);
    folderButton->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());

    EXPECT_EQ (sizeChanges, 1);
    EXPECT_EQ (row.getHeight(), 50);
    EXPECT_EQ (folderButton->getButtonText(), juce::String::charToString (folderClosedGlyph));
    const auto image = render (row);
    EXPECT_FALSE (near (image.getPixelAt (25, 45), treeLine));
    EXPECT_FALSE (near (image.getPixelAt (25, 40), treeLine));

    row.toggleExpanded();
    EXPECT_EQ (sizeChanges, 2);
    EXPECT_EQ (row.getHeight(), 250);
    EXPECT_EQ (folderButton->getButtonText(), juce::String::charToString (folderOpenGlyph));
}

// A folder with no samples stays open at 100: the header plus the centred empty-folder text,
// indented 30 and spanning the remaining 270.
TEST (FolderItemComponent, EmptyFolderShowsItsTextBelowTheHeader)
{
    testing_support::TemporaryFolder temporary;
    ASSERT_TRUE (temporary.file().getChildFile ("readme.txt").replaceWithText ("no samples"));

    FolderItemComponent row;
    row.setBounds (0, 0, 300, 0);
    row.setFolder (temporary.file(), true);
    int sizeChanges = 0;
    row.setOnSizeChanged ([&sizeChanges] { ++sizeChanges; });

    EXPECT_EQ (row.getHeight(), 100);
    auto* empty = labelWithText (row, "No audio files exist in this directory");
    ASSERT_NE (empty, nullptr);
    EXPECT_TRUE (empty->isVisible());
    EXPECT_EQ (empty->getBounds(), juce::Rectangle<int> (30, 50, 270, 50));
    EXPECT_EQ (empty->getJustificationType(), juce::Justification::centred);
    const auto image = render (row);
    EXPECT_TRUE (near (image.getPixelAt (25, 74), treeLine)); // the line stops at H - 25
    EXPECT_FALSE (near (image.getPixelAt (25, 80), treeLine));

    // Closing reports once, since counting began only after setFolder.
    row.toggleExpanded();
    EXPECT_EQ (row.getHeight(), 50);
    EXPECT_EQ (sizeChanges, 1);
}

// The folder button takes 0 to 50, the remove button sits 60 from the right edge, and the name
// label fills the space between. At 300 wide the label is 300 − 110 = 190; at 500 wide it is 390.
TEST (FolderItemComponent, HeaderLayoutFollowsTheWidth)
{
    testing_support::TemporaryFolder temporary;
    FolderItemComponent row;
    // The position 10, 20 is kept, while the height becomes 100 to hold the empty-folder text.
    row.setBounds (10, 20, 300, 0);
    row.setFolder (temporary.file(), true);
    EXPECT_EQ (row.getBounds(), juce::Rectangle<int> (10, 20, 300, 100));
    EXPECT_EQ (buttonWithGlyph (row, folderOpenGlyph)->getBounds(), juce::Rectangle<int> (0, 0, 50, 50));
    EXPECT_EQ (nameLabelOf (row).getBounds(), juce::Rectangle<int> (50, 0, 190, 50));
    EXPECT_EQ (buttonWithGlyph (row, removeGlyph)->getBounds(), juce::Rectangle<int> (240, 0, 50, 50));

    row.setSize (500, 100);
    EXPECT_EQ (nameLabelOf (row).getBounds(), juce::Rectangle<int> (50, 0, 390, 50));
    EXPECT_EQ (buttonWithGlyph (row, removeGlyph)->getBounds(), juce::Rectangle<int> (440, 0, 50, 50));
    // The row keeps choosing its own height.
    row.setSize (500, 400);
    EXPECT_EQ (row.getHeight(), 100);
}

// With no onRemove callback, the click does nothing. With one set, it receives the row's folder
// once the posted click is handled.
TEST (FolderItemComponent, RemoveButtonHandsTheFolderToItsOwner)
{
    testing_support::TemporaryFolder temporary;
    FolderItemComponent row;
    row.setFolder (temporary.file(), true);
    row.removeButtonClicked(); // nothing set: nothing happens

    std::vector<juce::File> removed;
    row.setOnRemove ([&removed] (juce::File folder) { removed.push_back (folder); });
    buttonWithGlyph (row, removeGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());
    ASSERT_EQ (removed.size(), 1u);
    EXPECT_EQ (removed[0], temporary.file());
}

// A callback set after setFolder must still reach file rows made earlier, and one set before must
// reach rows made later. Both pass a volume of 100.
TEST (FolderItemComponent, PreviewCallbackReachesFileRowsMadeBeforeAndAfter)
{
    testing_support::TemporaryFolder temporary;
    const auto sample = temporary.file().getChildFile ("kick.wav");
    writeSample (sample);

    std::vector<std::pair<juce::File, float>> calls;
    FolderItemComponent before;
    before.setFolder (temporary.file(), true);
    before.setPreviewCallback ([&calls] (const juce::File& file, float volume) { calls.emplace_back (file, volume); });

    FolderItemComponent after;
    after.setPreviewCallback ([&calls] (const juce::File& file, float volume) { calls.emplace_back (file, volume); });
    after.setFolder (temporary.file(), true);

    descendantsOfType<FileItemComponent> (before).at (0)->playButtonClicked();
    descendantsOfType<FileItemComponent> (after).at (0)->playButtonClicked();
    ASSERT_EQ (calls.size(), 2u);
    for (const auto& [file, volume] : calls)
    {
        EXPECT_EQ (file, sample);
        EXPECT_FLOAT_EQ (volume, 100.0f);
    }
}

// At 250 × 50, the play button is a 40-pixel square at x W − 50, and the title label is 190 wide
// from x 10. The play button shows only while hovered. Hovering also adds a rounded dark
// background and stretches the divider beyond its normal span of 10 to W − 20.
TEST (FileItemComponent, HoverShowsThePlayButtonAndTheDarkBackground)
{
    testing_support::TemporaryFolder temporary;
    const auto sample = temporary.file().getChildFile ("kick.wav");
    writeSample (sample);

    FileItemComponent item;
    item.setBounds (0, 0, 250, 50);
    item.setFile (sample);
    auto* play = buttonWithGlyph (item, playGlyph);
    ASSERT_NE (play, nullptr);
    EXPECT_EQ (play->getBounds(), juce::Rectangle<int> (200, 5, 40, 40));
    EXPECT_EQ (childrenOfType<juce::Label> (item).at (0)->getBounds(), juce::Rectangle<int> (10, 15, 190, 20));

    // Normal: no background, the divider from x = 10 to x = W - 20 on the bottom edge.
    EXPECT_FALSE (play->isVisible());
    auto image = render (item);
    EXPECT_EQ (image.getPixelAt (125, 42).getAlpha(), 0);
    EXPECT_TRUE (near (image.getPixelAt (12, 49), divider));
    EXPECT_TRUE (near (image.getPixelAt (228, 49), divider));
    EXPECT_FALSE (near (image.getPixelAt (7, 49), divider));
    EXPECT_FALSE (near (image.getPixelAt (235, 49), divider));

    // mouseEnter is called directly with a built event, not through a moving pointer.
    item.mouseEnter (mouseEventFor (item));
    EXPECT_TRUE (play->isVisible());
    image = render (item);
    EXPECT_TRUE (near (image.getPixelAt (125, 42), hoverBackground));
    EXPECT_TRUE (near (image.getPixelAt (125, 5), hoverBackground));
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0); // rounded corner
    EXPECT_TRUE (near (image.getPixelAt (7, 49), divider));
    EXPECT_TRUE (near (image.getPixelAt (243, 49), divider));

    item.mouseExit (mouseEventFor (item));
    EXPECT_FALSE (play->isVisible());
    EXPECT_EQ (render (item).getPixelAt (125, 42).getAlpha(), 0);
}

// With no callback set, the play button does nothing. Once one is set, hovering makes the button
// visible, and a click previews the file once at volume 100.
TEST (FileItemComponent, PlayButtonPreviewsTheFileOnceAtFullVolume)
{
    testing_support::TemporaryFolder temporary;
    const auto sample = temporary.file().getChildFile ("snare.wav");
    writeSample (sample, "Snare");

    FileItemComponent item;
    item.setBounds (0, 0, 250, 50);
    item.setFile (sample);
    item.playButtonClicked(); // no callback yet: nothing happens

    std::vector<std::pair<juce::File, float>> calls;
    item.setPreviewCallback ([&calls] (const juce::File& file, float volume) { calls.emplace_back (file, volume); });
    item.mouseEnter (mouseEventFor (item));
    buttonWithGlyph (item, playGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());

    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].first, sample);
    EXPECT_FLOAT_EQ (calls[0].second, 100.0f);
}
