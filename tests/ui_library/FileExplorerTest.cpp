/*
 * Checks how FileExplorerComponent turns a shared Configuration's directory list into a vertical
 * stack of FolderItemComponent rows, always headed by the built-in row, and how adds and removes
 * keep that list and the rows in step. Each test runs in the ExplorerTest fixture. Its temporary
 * folder holds a run folder that is both the working directory and the start folder, so the
 * built-in row resolves to run/SampleTracks. Heights follow from 50 pixels for a header, 50 per
 * file row and 50 for the empty-folder text. Clicks go through triggerClick and then
 * pumpPostedMessages, because triggerClick delivers the click asynchronously.
 */
#include "ui/FileExplorerComponent.h"

#include "tests/ui_library/LibraryTestSupport.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/SampleReads.h"

#include <gtest/gtest.h>

using namespace library_testing;

namespace
{
// Button texts by which the helpers pick out buttons. An open folder row shows folderOpenGlyph on
// its folder button, so clicking a button found by it closes that row.
const juce::juce_wchar folderOpenGlyph = 0xf07c;
const juce::juce_wchar removeGlyph = 0xf00d;
const juce::juce_wchar playGlyph = 0xf04b;

// Direct children only, so the file rows nested inside each folder row are not counted. In every
// test here, row 0 is the built-in row.
std::vector<FolderItemComponent*> rowsOf (FileExplorerComponent& explorer)
{
    return childrenOfType<FolderItemComponent> (explorer);
}

// Index 1 is used because a row's first label is its empty-folder text. `at` throws if the row has
// fewer than two labels.
juce::String labelOf (FolderItemComponent& row)
{
    return childrenOfType<juce::Label> (row).at (1)->getText();
}

// The configuration stores folders as std::string full paths, so expectations about its list are
// built in this form.
std::string text (const juce::File& folder)
{
    return folder.getFullPathName().toStdString();
}

// A working directory for the program, with or without its built-in samples.
class ExplorerTest : public ::testing::Test
{
protected:
    // The name may contain slashes to make a child of an existing folder, as in
    // "run/SampleTracks". The folder is filled with s0.wav, s1.wav and so on. If creation fails, a
    // non-fatal failure is recorded and the folder is still returned.
    juce::File makeFolder (const juce::String& name, int samples = 0)
    {
        auto folder = temporary.file().getChildFile (name);
        EXPECT_TRUE (folder.createDirectory());
        for (int i = 0; i < samples; ++i)
            writeSample (folder.getChildFile ("s" + juce::String (i) + ".wav"));
        return folder;
    }

    // Declared first because members are initialised in declaration order, and runFolder's
    // makeFolder call needs this folder to exist already.
    testing_support::TemporaryFolder temporary;
    juce::File runFolder = makeFolder ("run");
    // Both the working directory and the start folder point at runFolder, so the built-in row is
    // run/SampleTracks unless a test moves the working directory.
    WorkingDirectory workingDirectory { runFolder };
    testing_support::ScopedStartFolder startFolder { runFolder.getFullPathName().toStdString() };
};
} // namespace

// Even with no SampleTracks folder, the built-in row appears, open, with the empty-folder text
// showing and no visible remove button. It is 50 for the header plus 50 for the text, 100 in all,
// and the explorer takes that height.
TEST_F (ExplorerTest, BuiltInRowComesFirstEvenWithoutSampleTracks)
{
    FileExplorerComponent explorer;
    // Only the width given here sticks; the explorer replaces the height with the sum of its rows'
    // heights.
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (std::make_shared<Configuration>());

    const auto rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (labelOf (*rows[0]), "Pryn Starter Pack");
    EXPECT_EQ (rows[0]->getFolder(), runFolder.getChildFile ("SampleTracks"));
    EXPECT_FALSE (buttonWithGlyph (*rows[0], removeGlyph)->isVisible());
    EXPECT_TRUE (labelWithText (*rows[0], "No audio files exist in this directory")->isVisible());
    EXPECT_EQ (rows[0]->getBounds(), juce::Rectangle<int> (0, 0, 290, 100));
    EXPECT_EQ (explorer.getHeight(), 100);
}

// The working directory is moved to the temporary folder, which has its own SampleTracks with one
// file, before the explorer is built. It is moved again before configuring. The built-in row still
// lists the start folder's SampleTracks, as its two file rows (not one) show.
TEST_F (ExplorerTest, BuiltInFolderIsInTheFolderTheProgramStartedInWhereverTheWorkingDirectoryIs)
{
    makeFolder ("run/SampleTracks", 2);
    makeFolder ("SampleTracks", 1);
    temporary.file().setAsCurrentWorkingDirectory();
    FileExplorerComponent explorer;
    makeFolder ("elsewhere").setAsCurrentWorkingDirectory();
    explorer.setConfiguration (std::make_shared<Configuration>());
    EXPECT_EQ (rowsOf (explorer).at (0)->getFolder(), runFolder.getChildFile ("SampleTracks"));
    EXPECT_EQ (descendantsOfType<FileItemComponent> (*rowsOf (explorer).at (0)).size(), 2u);
}

// The built-in row with 10 files is 50 + 10 × 50 = 550 tall, and the closed user row adds 50, for
// 600 in all.
TEST_F (ExplorerTest, RowsStackAndMoveUpWhenOneCloses)
{
    makeFolder ("run/SampleTracks", 10);
    const auto user = makeFolder ("User", 1);
    auto configuration = std::make_shared<Configuration>();
    configuration->directories.push_back (text (user));

    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);
    auto rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 2u);
    rows[1]->toggleExpanded(); // the user folder, closed

    EXPECT_EQ (rows[0]->getBounds(), juce::Rectangle<int> (0, 0, 290, 550));
    EXPECT_EQ (rows[1]->getBounds(), juce::Rectangle<int> (0, 550, 290, 50));
    EXPECT_EQ (explorer.getHeight(), 600);

    // Closing the built-in row shrinks it to 50, so the user row moves from y 550 to y 50 and the
    // total falls to 100 once the posted click is handled.
    buttonWithGlyph (*rows[0], folderOpenGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());
    EXPECT_EQ (rows[1]->getY(), 50);
    EXPECT_EQ (explorer.getHeight(), 100);
}

// Of five entries, only existing folders get rows: the deleted folder, the empty string and the
// plain file are skipped, yet the list stays unchanged. Drums.v1 is labelled without its
// extension. Heights are 100 for the empty built-in row, 50 + 3 × 50 = 200 for Drums, and 100 for
// the empty Loops row, so Loops starts at 300 and the total is 400.
TEST_F (ExplorerTest, ConfiguredFoldersGetRowsInOrderAndMissingOnesStayListed)
{
    const auto drums = makeFolder ("Drums.v1", 3);
    const auto loops = makeFolder ("Loops");
    const auto gone = makeFolder ("Gone");
    const auto aFile = temporary.file().getChildFile ("file.wav");
    writeSample (aFile);
    // Deleted after creation so that its path is well formed but points at nothing.
    ASSERT_TRUE (gone.deleteRecursively());

    auto configuration = std::make_shared<Configuration>();
    configuration->directories = { text (drums), text (gone), "", text (aFile), text (loops) };
    const auto before = configuration->directories;

    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);

    const auto rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (labelOf (*rows[1]), "Drums");
    EXPECT_EQ (labelOf (*rows[2]), "Loops");
    EXPECT_EQ (rows[1]->getY(), 100);
    EXPECT_EQ (rows[2]->getY(), 100 + 200);
    EXPECT_EQ (explorer.getHeight(), 100 + 200 + 100);
    EXPECT_EQ (configuration->directories, before);

    // A second configuration replaces the rows of the first.
    auto other = std::make_shared<Configuration>();
    other->directories = { text (loops) };
    // Only the built-in row and the Loops row remain, each empty and 100 tall, for a height of
    // 200.
    explorer.setConfiguration (other);
    ASSERT_EQ (rowsOf (explorer).size(), 2u);
    EXPECT_EQ (rowsOf (explorer)[1]->getFolder(), loops);
    EXPECT_EQ (explorer.getHeight(), 200);
}

// addDirectory appends the path to the shared configuration as UTF-8 bytes. Decoding those bytes
// must give back the same file, and a second explorer reading the same list must find the folder
// again.
TEST_F (ExplorerTest, NonAsciiFolderNamesRoundTripThroughTheConfiguration)
{
    const auto folder = makeFolder (juce::String::fromUTF8 (u8"Grosse Tr\u00f6mmel \u00e9t\u00e9"), 1);
    auto configuration = std::make_shared<Configuration>();
    FileExplorerComponent explorer;
    explorer.setConfiguration (configuration);
    explorer.addDirectory (folder);
    ASSERT_EQ (configuration->directories.size(), 1u);
    EXPECT_EQ (juce::File (juce::String::fromUTF8 (configuration->directories[0].c_str())), folder);

    FileExplorerComponent again;
    again.setConfiguration (configuration);
    ASSERT_EQ (rowsOf (again).size(), 2u);
    EXPECT_EQ (rowsOf (again)[1]->getFolder(), folder);
}

TEST_F (ExplorerTest, FoldersNamedInLatin1GetTheirRowsAndRemovingOneKeepsTheOthers)
{
    // Two names that agree up to a Latin-1 a grave and differ after it, one that ends in a
    // lead byte, and one given relative to the working directory.
    const std::string names[] = { "A\xe0_first_sample_folder_with_a_long_latin1_name",
                                  "A\xe0_second_sample_folder_with_a_long_latin1_name",
                                  testing_support::foreignFolderName, "\xc0_relative_folder_with_a_long_latin1_name" };
    // Each folder gets one sample under the same foreign file name. The sample is written under a
    // plain name and then renamed with std::filesystem, so the name's raw bytes are kept as given.
    const auto& sample = testing_support::foreignFileNames()[0];
    std::vector<std::string> paths;
    for (const auto& name : names)
    {
        // The fourth folder is made inside run, so its bare name resolves there through the
        // working directory.
        const auto folder = temporary.path() / (&name == &names[3] ? "run/" + name : name);
        std::filesystem::create_directory (folder);
        writeSample (temporary.file().getChildFile ("plain.wav"));
        std::filesystem::rename (temporary.path() / "plain.wav", folder / sample.name);
        paths.push_back (folder.string());
    }

    auto configuration = std::make_shared<Configuration>();
    // The fourth entry is stored as the bare relative name, not as its full path.
    configuration->directories = { paths[0], paths[1], paths[2], names[3] };
    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);

    auto rows = rowsOf (explorer);
    // The built-in row plus one row for each of the four folders.
    ASSERT_EQ (rows.size(), 5u);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    const std::string r = "\xef\xbf\xbd";
    const std::string labels[] = { "A" + r + "_first_sample_folder_with_a_long_latin1_name",
                                   "A" + r + "_second_sample_folder_with_a_long_latin1_name",
                                   testing_support::foreignFolderLabel, r + "_relative_folder_with_a_long_latin1_name" };
    for (size_t i = 0; i < 4; ++i)
    {
        // Rows are offset by one for the built-in row. Each row's folder must keep exactly the
        // bytes it was made with, and its label must be the UTF-8 text expected for that name.
        EXPECT_EQ (labelOf (*rows[i + 1]), utf8 (labels[i])) << i;
        EXPECT_EQ (text (rows[i + 1]->getFolder()), paths[i]) << i;
        const auto items = descendantsOfType<FileItemComponent> (*rows[i + 1]);
        ASSERT_EQ (items.size(), 1u) << i;
        EXPECT_EQ (labelTexts (*items[0]).at (0), utf8 (sample.title)) << i;
    }

    // Removing the first of the two folders that share a prefix must leave the second, and the
    // relative entry stays relative in the list.
    buttonWithGlyph (*rows[1], removeGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());

    EXPECT_EQ (configuration->directories, (std::vector<std::string> { paths[1], paths[2], names[3] }));
    rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 4u);
    // After the removal the rows shift up by one, so rows[i] now holds paths[i] for i from 1 to 3.
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ (text (rows[i]->getFolder()), paths[i]) << i;
}

// Both adds are recorded, so the list holds the folder twice and two rows appear for it. Heights
// are 100 each for the built-in and Keep rows and 50 + 2 × 50 = 150 for each Kit row, so the last
// row starts at 350 and the total is 500.
TEST_F (ExplorerTest, AddingTheSameFolderTwiceAndRemovingOneRowRemovesBoth)
{
    const auto folder = makeFolder ("Kit", 2);
    const auto keep = makeFolder ("Keep");
    auto configuration = std::make_shared<Configuration>();
    configuration->directories.push_back (text (keep));

    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);
    explorer.addDirectory (folder);
    explorer.addDirectory (folder);

    EXPECT_EQ (configuration->directories, (std::vector<std::string> { text (keep), text (folder), text (folder) }));
    auto rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 4u);
    EXPECT_EQ (rows[3]->getY(), 100 + 100 + 150);
    EXPECT_EQ (explorer.getHeight(), 100 + 100 + 150 + 150);

    // The user presses the remove button of the last row: the row is deleted during its own click.
    buttonWithGlyph (*rows[3], removeGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());

    // Removing one row took every entry and row for that folder, leaving 100 for the built-in row
    // plus 100 for Keep, 200 in all.
    EXPECT_EQ (configuration->directories, (std::vector<std::string> { text (keep) }));
    rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[1]->getFolder(), keep);
    EXPECT_EQ (explorer.getHeight(), 200);
}

// Folder names are compared case-sensitively. Removing Samples leaves samples in the list, and its
// row moves up to y 100, right below the built-in row.
TEST_F (ExplorerTest, FoldersDifferingOnlyInCaseAreTwoFolders)
{
    const auto upper = makeFolder ("Samples", 1);
    const auto lower = makeFolder ("samples", 2);
    auto configuration = std::make_shared<Configuration>();
    configuration->directories = { text (upper), text (lower) };

    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);
    ASSERT_EQ (rowsOf (explorer).size(), 3u);

    buttonWithGlyph (*rowsOf (explorer)[1], removeGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());

    EXPECT_EQ (configuration->directories, (std::vector<std::string> { text (lower) }));
    const auto rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[1]->getFolder(), lower);
    EXPECT_EQ (rows[1]->getY(), 100);
}

// addDirectory records a missing path but makes no row for it, so the height stays at the built-in
// 100. removeDirectory still drops the entry even though no row exists.
TEST_F (ExplorerTest, AMissingFolderIsRecordedWithoutARow)
{
    auto configuration = std::make_shared<Configuration>();
    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);

    const auto missing = temporary.file().getChildFile ("not-yet");
    explorer.addDirectory (missing);
    EXPECT_EQ (configuration->directories, (std::vector<std::string> { text (missing) }));
    EXPECT_EQ (rowsOf (explorer).size(), 1u);
    EXPECT_EQ (explorer.getHeight(), 100);

    explorer.removeDirectory (missing);
    EXPECT_TRUE (configuration->directories.empty());
}

// When the user adds the built-in folder itself, it gets its plain folder name and a visible
// remove button. Removing it clears the list and leaves the built-in row as it was.
TEST_F (ExplorerTest, TheBuiltInFolderAddedAgainIsAnOrdinaryRemovableRow)
{
    const auto builtIn = makeFolder ("run/SampleTracks", 1);
    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    auto configuration = std::make_shared<Configuration>();
    explorer.setConfiguration (configuration);

    explorer.addDirectory (builtIn);
    auto rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (labelOf (*rows[1]), "SampleTracks");
    EXPECT_TRUE (buttonWithGlyph (*rows[1], removeGlyph)->isVisible());

    buttonWithGlyph (*rows[1], removeGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());
    rows = rowsOf (explorer);
    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (labelOf (*rows[0]), "Pryn Starter Pack");
    EXPECT_TRUE (configuration->directories.empty());
}

// With no configuration set, the explorer still adds and removes rows, so it starts out with a
// configuration of its own.
TEST_F (ExplorerTest, WorksOnItsOwnConfigurationBeforeOneIsSet)
{
    const auto folder = makeFolder ("Early", 1);
    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.addDirectory (folder);
    EXPECT_EQ (rowsOf (explorer).size(), 2u);
    explorer.removeDirectory (folder);
    EXPECT_EQ (rowsOf (explorer).size(), 1u);
}

// The callback is set after the early folder's rows exist and before the late folder is added.
// Every play click must reach it, in row order: built-in, early, late.
TEST_F (ExplorerTest, PreviewCallbackReachesEveryFileRow)
{
    makeFolder ("run/SampleTracks", 1);
    const auto early = makeFolder ("Early", 1);
    const auto late = makeFolder ("Late", 1);
    auto configuration = std::make_shared<Configuration>();
    configuration->directories = { text (early) };

    FileExplorerComponent explorer;
    explorer.setBounds (0, 0, 290, 0);
    explorer.setConfiguration (configuration);
    std::vector<juce::File> previewed;
    explorer.setPreviewCallback ([&previewed] (const juce::File& file, float) { previewed.push_back (file); });
    explorer.addDirectory (late);

    for (auto* row : rowsOf (explorer))
        for (auto* item : descendantsOfType<FileItemComponent> (*row))
            buttonWithGlyph (*item, playGlyph)->triggerClick();
    ASSERT_TRUE (pumpPostedMessages());

    EXPECT_EQ (previewed, (std::vector<juce::File> { runFolder.getChildFile ("SampleTracks/s0.wav"),
                                                     early.getChildFile ("s0.wav"), late.getChildFile ("s0.wav") }));
}

// setBounds comes after configuring. The given height of 10 is replaced by 200 (100 for the empty
// built-in row plus 100 for Kit with one file). Every row takes the full width of 400, and a file
// row is 50 narrower for its indent.
TEST_F (ExplorerTest, WidthReachesEveryRow)
{
    const auto folder = makeFolder ("Kit", 1);
    auto configuration = std::make_shared<Configuration>();
    configuration->directories = { text (folder) };
    FileExplorerComponent explorer;
    explorer.setConfiguration (configuration);
    explorer.setBounds (5, 7, 400, 10);

    EXPECT_EQ (explorer.getBounds(), juce::Rectangle<int> (5, 7, 400, 200));
    for (auto* row : rowsOf (explorer))
        EXPECT_EQ (row->getWidth(), 400);
    EXPECT_EQ (descendantsOfType<FileItemComponent> (*rowsOf (explorer)[1]).at (0)->getWidth(), 350);
}
