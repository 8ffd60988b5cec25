/*
 * Tests ChannelComponent, the strip for one pad: a title, a sample label filled in asynchronously
 * by a shared sample reader, clear and play buttons, four value labels and four vertical sliders.
 * The fixture records each channel report (an empty optional when cleared) and each preview
 * request, and StripWidgets picks widgets out by the order the strip adds them. Tests cover drops,
 * titles, unreadable, blocking and stalled sample files, slider ranges and reporting, the animated
 * change between the empty and assigned layouts, painting, and a Latin-1 file name carried through
 * the library, the configuration file, playback and the synchronisation stream.
 */
#include "ui/ChannelComponent.h"
#include "model/Configuration.h"
#include "operations/SampleConversion.h"
#include "ui/FileItemComponent.h"
#include "ui/FolderItemComponent.h"
#include "tests/ui_scene/SceneTestSupport.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/SampleReads.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace scene_testing;
using testing_support::TemporaryFolder;

namespace
{
// The strip's widgets, found in the order the strip adds them.
struct StripWidgets
{
    // Indices are positions among the strip's direct children of each type, so the counts are
    // checked first: an added or reordered widget would otherwise silently shift every assignment
    // below.
    explicit StripWidgets (ChannelComponent& strip)
    {
        const auto labels = childrenOfType<juce::Label> (strip);
        const auto buttons = childrenOfType<juce::TextButton> (strip);
        const auto sliders = childrenOfType<juce::Slider> (strip);
        EXPECT_EQ (labels.size(), 6u);
        EXPECT_EQ (buttons.size(), 2u);
        EXPECT_EQ (sliders.size(), 4u);
        title = labels.at (0);
        sample = labels.at (1);
        clear = buttons.at (0);
        play = buttons.at (1);
        volume = sliders.at (0);
        threshold = sliders.at (1);
        sensitivity = sliders.at (2);
        gain = sliders.at (3);
        // The ten widgets of the assigned layout: both buttons, the four value labels and the four
        // sliders; the title and sample label are not in it because they stay shown when the strip
        // is empty.
        columns = { clear, play, labels.at (2), labels.at (3), labels.at (4), labels.at (5),
                    volume, threshold, sensitivity, gain };
    }

    juce::Label* title;
    juce::Label* sample;
    juce::TextButton* clear;
    juce::TextButton* play;
    juce::Slider* volume;
    juce::Slider* threshold;
    juce::Slider* sensitivity;
    juce::Slider* gain;
    std::vector<juce::Component*> columns; // everything the empty state hides
};

// Only filePath is set; every other field keeps the Channel defaults.
Channel makeChannel (const std::string& path)
{
    Channel channel;
    channel.filePath = path;
    return channel;
}

class ChannelStrip : public ::testing::Test
{
protected:
    // Callbacks are set before any test step, so reports and previews see every change the strip
    // makes.
    ChannelStrip()
    {
        strip.setSize (300, 600);
        strip.setTitle ("Pad 1");
        strip.setOnChannelChanged ([this] (std::optional<Channel> channel) { reports.push_back (std::move (channel)); });
        strip.setOnPreview ([this] (const juce::File& file, float volume) { previews.emplace_back (file, volume); });
    }

    // Writes a 441-sample, 440 Hz sine at 44100 Hz (10 ms), with inam passed through to writeWav,
    // creating the parent folder first since paths may be nested.
    juce::File wav (const juce::String& relativePath, const juce::String& inam = {})
    {
        auto file = folder.file().getChildFile (relativePath);
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        testing_support::writeWav (file, 44100.0, { testing_support::sine (441, 44100.0, 440.0) }, inam);
        return file;
    }

    std::string path (const juce::File& file) { return file.getFullPathName().toStdString(); }

    // The sample text, once the reader has answered what the strip asked.
    juce::String sampleText()
    {
        // The label is filled by a background read, so reading it at once could still show the
        // previous or empty text.
        EXPECT_TRUE (testing_support::waitForSampleReads());
        return widgets.sample->getText();
    }

    // The strip ends running animations whenever it is laid out.
    void finishAnimations() { strip.resized(); }

    // The strip's own widgets are 12 (6 labels, 2 buttons, 4 sliders); any further child is an
    // animation image standing in for one of them, so 14 children give 2.
    int proxyCount() { return strip.getNumChildComponents() - 12; }

    // Declared before the strip so it exists first and is destroyed last; widgets must come after
    // strip because its constructor reads strip's children.
    VirtualScreen screen; // the strip animates with images, as in a real session
    TemporaryFolder folder;
    ChannelComponent strip;
    StripWidgets widgets { strip };
    std::vector<std::optional<Channel>> reports;
    std::vector<std::pair<juce::File, float>> previews;
};
} // namespace

TEST_F (ChannelStrip, DropOnEmptyStripReportsADefaultChannelWithTheDroppedPath)
{
    const auto kick = wav ("Samples/Big_Kick.wav");
    ASSERT_TRUE (strip.isInterestedInDragSource (dragOf (kick.getFullPathName())));

    strip.itemDropped (dragOf (kick.getFullPathName()));

    ASSERT_EQ (reports.size(), 1u);
    ASSERT_TRUE (reports[0].has_value());
    EXPECT_EQ (reports[0]->filePath, path (kick));
    // The name stays empty: the shown title comes from the file, not from the channel.
    EXPECT_EQ (reports[0]->name, "");
    EXPECT_FLOAT_EQ (reports[0]->volume, 100.0f);
    EXPECT_EQ (reports[0]->threshold, 10);
    EXPECT_EQ (reports[0]->sensitivity, 10);
    EXPECT_FLOAT_EQ (reports[0]->gain, 1.0f);
    // Underscores become spaces and the extension is dropped.
    EXPECT_EQ (sampleText(), "Big Kick");
}

TEST_F (ChannelStrip, DropOnAssignedStripReplacesOnlyThePath)
{
    Channel assigned = makeChannel (path (wav ("old.wav")));
    assigned.name = "Kick";
    assigned.volume = 150.0f;
    assigned.threshold = 4;
    assigned.sensitivity = 17;
    assigned.gain = 1.25f;
    strip.setChannel (assigned);
    // setChannel does not trigger onChannelChanged; only user actions do.
    EXPECT_TRUE (reports.empty()) << "showing a channel is not a change";

    const auto snare = wav ("new_snare.wav");
    strip.itemDropped (dragOf (snare.getFullPathName()));

    ASSERT_EQ (reports.size(), 1u);
    ASSERT_TRUE (reports[0].has_value());
    EXPECT_EQ (reports[0]->filePath, path (snare));
    EXPECT_EQ (reports[0]->name, "Kick");
    EXPECT_FLOAT_EQ (reports[0]->volume, 150.0f);
    EXPECT_EQ (reports[0]->threshold, 4);
    EXPECT_EQ (reports[0]->sensitivity, 17);
    EXPECT_FLOAT_EQ (reports[0]->gain, 1.25f);
    EXPECT_EQ (sampleText(), "new snare");
    // The slider shows the volume kept from the assigned channel.
    EXPECT_DOUBLE_EQ (widgets.volume->getValue(), 150.0);
}

TEST_F (ChannelStrip, DropStoresAnyDescriptionAsThePath)
{
    // The description is stored as it is, with no check that it names a file.
    strip.itemDropped (dragOf ("not a file at all"));

    ASSERT_EQ (reports.size(), 1u);
    ASSERT_TRUE (reports[0].has_value());
    EXPECT_EQ (reports[0]->filePath, "not a file at all");
    EXPECT_EQ (sampleText(), "Unable to load audio sample");
}

TEST_F (ChannelStrip, TitleComesFromTheEmbeddedNameOrTheFileName)
{
    struct Case
    {
        const char* relativePath;
        const char* inam;
        const char* shown;
    };
    // The embedded name wins when it is not empty; otherwise the file name is shown with its last
    // extension cut and underscores turned into spaces.
    const Case cases[] = {
        { "Samples/Big_Kick.wav", "", "Big Kick" },
        { "Samples/big_kick_02.wav", "Snare 1", "Snare 1" },
        { "My.Samples/kick.wav", "", "kick" },        // the folder's dot is not the extension
        { "My.Samples/.wav", "", ".wav" },            // a leading dot starts a hidden name
        { "Samples/v1.2_hat.wav", "", "v1.2 hat" },   // only the last dot ends the name
        { "Samples/Loud_Clap.WAV", "", "Loud Clap" }, // recorders write upper-case extensions
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.relativePath);
        strip.setChannel (makeChannel (path (wav (c.relativePath, c.inam))));
        EXPECT_EQ (sampleText(), juce::String (c.shown));
    }
    // Showing channels, however many, reports nothing.
    EXPECT_TRUE (reports.empty());
}

TEST_F (ChannelStrip, SampleThatCannotBeReadSaysSoAndKeepsTheAssignedLayout)
{
    const auto textFile = folder.file().getChildFile ("notes.txt");
    ASSERT_TRUE (textFile.replaceWithText ("not audio"));
    const auto folderNamedLikeASample = folder.file().getChildFile ("folder.wav");
    ASSERT_TRUE (folderNamedLikeASample.createDirectory());
    // WAV data under names that no format claims: preview and synchronisation cannot read
    // them either, so they must not look like loaded samples.
    const auto withoutExtension = folder.file().getChildFile ("My.Samples/kick");
    const auto hidden = folder.file().getChildFile ("Samples/.hidden");
    ASSERT_TRUE (wav ("My.Samples/kick.wav").copyFileTo (withoutExtension));
    ASSERT_TRUE (wav ("Samples/hidden.wav").copyFileTo (hidden));

    // Each entry must end up unreadable: empty, relative, missing, not audio, a directory, or WAV
    // data under a name no format claims.
    const std::string unreadable[] = {
        "",
        "kick.wav", // not a full path
        path (folder.file().getChildFile ("missing.wav")),
        path (textFile),
        path (folderNamedLikeASample),
        path (withoutExtension),
        path (hidden),
    };
    // Each round first shows this titled sample, so a stale unreadable text from the previous
    // round cannot pass the check.
    const auto titled = path (wav ("Titled.wav", "Ride"));

    // A bare name must not pick up a file of that name in the working directory.
    wav ("kick.wav");
    // With kick.wav present in the working directory, the relative "kick.wav" entry would resolve
    // to a real sample if the strip resolved relative paths.
    testing_support::ScopedWorkingDirectory workingDirectory (folder.file());

    for (const auto& unreadablePath : unreadable)
    {
        SCOPED_TRACE (unreadablePath);
        strip.setChannel (makeChannel (titled));
        ASSERT_EQ (sampleText(), "Ride");

        Channel channel = makeChannel (unreadablePath);
        channel.volume = 55.0f;
        channel.threshold = 3;
        channel.sensitivity = 12;
        channel.gain = 0.5f;
        strip.setChannel (channel);
        // Ends any fade so the visibility and bounds checked are final.
        finishAnimations();

        // Even when the sample cannot be read, the stored slider values are still shown and the
        // assigned layout is kept (title at y 30, every column visible).
        EXPECT_EQ (sampleText(), "Unable to load audio sample");
        EXPECT_DOUBLE_EQ (widgets.volume->getValue(), 55.0);
        EXPECT_DOUBLE_EQ (widgets.threshold->getValue(), 3.0);
        EXPECT_DOUBLE_EQ (widgets.sensitivity->getValue(), 12.0);
        EXPECT_DOUBLE_EQ (widgets.gain->getValue(), 0.5);
        EXPECT_EQ (widgets.title->getBounds(), juce::Rectangle<int> (0, 30, 300, 50));
        for (auto* child : widgets.columns)
            EXPECT_TRUE (child->isVisible());
    }
}

// Opening a named pipe for reading blocks until a writer opens it, and reading a terminal blocks
// until input arrives; the watchdog frees any reader stuck on either, so a false hadToRelease
// shows the strip never waited on them.
TEST_F (ChannelStrip, APipeOrATerminalInPlaceOfTheSampleIsUnreadableAndNothingWaitsOnIt)
{
    // A sample moved away and replaced by a named pipe; a link to a serial device.
    const auto pipe = folder.path() / "pipe.wav";
    // Mode 0600 gives the owner read and write only.
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    testing_support::SilentTerminal terminal;
    const auto device = folder.path() / "device.wav";
    // The sample path is a symlink to the terminal's slave side, so only following the link
    // reaches the device.
    std::filesystem::create_symlink (terminal.slavePath(), device);
    const auto titled = path (wav ("Titled.wav", "Ride"));

    testing_support::StuckReaderWatchdog watchdog ({ pipe.string() }, { &terminal });
    for (const auto& blocking : { pipe, device })
    {
        SCOPED_TRACE (blocking.string());
        strip.setChannel (makeChannel (titled));
        ASSERT_EQ (sampleText(), "Ride");

        Channel channel = makeChannel (blocking.string());
        channel.volume = 55.0f;
        strip.setChannel (channel);
        finishAnimations();
        EXPECT_EQ (sampleText(), "Unable to load audio sample");
        EXPECT_DOUBLE_EQ (widgets.volume->getValue(), 55.0);
        for (auto* child : widgets.columns)
            EXPECT_TRUE (child->isVisible());
    }
    EXPECT_FALSE (watchdog.hadToRelease()) << "the strip waited on the pipe or the terminal";
}

TEST_F (ChannelStrip, ASampleWhoseReadStallsIsUnreadableOnceTheTimeLimitPassesAndNothingWaitsForIt)
{
    // FaultyFileSystem holds the read of Stuck_Kick.wav, so the reader's one-second time limit is
    // what makes the label change.
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto stuck = wav ("Stuck_Kick.wav", "Stuck");
    const auto ride = path (wav ("Ride.wav", "Ride"));
    constexpr auto limit = 1s;
    // SharedResourcePointer hands out the shared SampleReader instance while any pointer to it
    // lives, so this limit applies to the reads the strips start.
    const juce::SharedResourcePointer<SampleReader> reader;
    reader->setTimeLimit (limit);
    testing_support::HeldRead held (fileSystem, "Stuck_Kick.wav", path (stuck));

    strip.setChannel (makeChannel (path (held.file())));
    ASSERT_TRUE (held.waitUntilHeld());
    // Until the header answers, the label stays empty rather than falling back to the file name.
    EXPECT_EQ (widgets.sample->getText(), "") << "a title before the header was read";

    // Once the limit has passed, the sample is unreadable while its read is still held.
    ASSERT_TRUE (pumpUntil ([&] { return widgets.sample->getText() == "Unable to load audio sample"; }))
        << "shows \"" << widgets.sample->getText() << "\"";
    held.expectGivenUpOn (limit);
    finishAnimations();
    for (auto* child : widgets.columns)
        EXPECT_TRUE (child->isVisible());

    // Another strip's sample is read and shown while that read is still held.
    ChannelComponent other;
    other.setChannel (makeChannel (ride));
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_EQ (StripWidgets (other).sample->getText(), "Ride");
    // The other strip's read went ahead without queueing behind the held one.
    held.expectStillHeld ("it was read only once the held read had been let go");

    // The held read, released late, shows nothing.
    ASSERT_TRUE (held.releaseLate());
    // A result arriving after the limit is discarded and does not replace the unreadable text.
    EXPECT_EQ (widgets.sample->getText(), "Unable to load audio sample");
}

TEST (SampleTitleFromPath, CutsAtTheLastSlashAndTheLastDotOfTheName)
{
    // Worked cases: "a.b.c" is cut at its last dot to "a.b"; a leading dot is no extension, so
    // ".hidden" stays whole and ".hidden.wav" becomes ".hidden"; "__" becomes two spaces; a name
    // with no slash is used whole.
    const std::pair<const char*, const char*> cases[] = {
        { "/home/ann/Samples/Big_Kick.wav", "Big Kick" },
        { "/home/ann/My.Samples/kick", "kick" },
        { "/home/ann/Samples/.hidden", ".hidden" },
        { "/home/ann/Samples/.hidden.wav", ".hidden" },
        { "/home/ann/Samples/a.b.c", "a.b" },
        { "/home/ann/Samples/__", "  " },
        { "loose_name.wav", "loose name" },
    };
    for (const auto& [fullPath, title] : cases)
        EXPECT_EQ (sampleTitleFromPath (fullPath), juce::String (title)) << fullPath;
}

TEST_F (ChannelStrip, SlidersShowTheirRangesAndUnits)
{
    struct Expected
    {
        juce::Slider* slider;
        double minimum, maximum, step, initial;
        const char* text;
    };
    // Volume runs 0 to 200 in steps of 1 and shows a percent sign; threshold and sensitivity run 0
    // to 19; gain runs 0 to 2 in steps of 0.01 with two decimals.
    const Expected expected[] = {
        { widgets.volume, 0.0, 200.0, 1.0, 100.0, "100%" },
        { widgets.threshold, 0.0, 19.0, 1.0, 10.0, "10" },
        { widgets.sensitivity, 0.0, 19.0, 1.0, 10.0, "10" },
        { widgets.gain, 0.0, 2.0, 0.01, 1.0, "1.00" },
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE (e.text);
        EXPECT_EQ (e.slider->getSliderStyle(), juce::Slider::LinearVertical);
        EXPECT_EQ (e.slider->getTextBoxPosition(), juce::Slider::TextBoxBelow);
        EXPECT_TRUE (e.slider->isTextBoxEditable());
        EXPECT_DOUBLE_EQ (e.slider->getMinimum(), e.minimum);
        EXPECT_DOUBLE_EQ (e.slider->getMaximum(), e.maximum);
        EXPECT_DOUBLE_EQ (e.slider->getInterval(), e.step);
        EXPECT_DOUBLE_EQ (e.slider->getValue(), e.initial);
        EXPECT_EQ (e.slider->getTextFromValue (e.slider->getValue()), juce::String (e.text));
    }
}

TEST_F (ChannelStrip, MovingASliderOfAnEmptyStripReportsNothing)
{
    // Moves each slider one step above its minimum: to 1, 1, 1 and 0.01.
    for (auto* slider : { widgets.volume, widgets.threshold, widgets.sensitivity, widgets.gain })
        slider->setValue (slider->getMinimum() + slider->getInterval(), juce::sendNotificationSync);

    EXPECT_TRUE (reports.empty());

    // Nor did the moves leave anything behind for the next drop.
    strip.itemDropped (dragOf ("/nowhere/kick.wav"));
    ASSERT_EQ (reports.size(), 1u);
    // The drop carries the default volume and threshold, not the values the sliders were moved to.
    EXPECT_FLOAT_EQ (reports[0]->volume, 100.0f);
    EXPECT_EQ (reports[0]->threshold, 10);
}

TEST_F (ChannelStrip, StoredValueOutsideTheSliderRangeIsKeptUntilThatSliderMoves)
{
    Channel channel = makeChannel (path (wav ("kick.wav")));
    channel.threshold = 25;
    strip.setChannel (channel);
    // The slider clamps what it shows to its maximum of 19, but the channel keeps 25.
    EXPECT_DOUBLE_EQ (widgets.threshold->getValue(), 19.0);
    EXPECT_TRUE (reports.empty());

    widgets.volume->setValue (120.0, juce::sendNotificationSync);
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_FLOAT_EQ (reports.back()->volume, 120.0f);
    // Moving a different slider reports the whole channel, with the out-of-range threshold still
    // 25.
    EXPECT_EQ (reports.back()->threshold, 25);
    EXPECT_EQ (widgets.volume->getTextFromValue (widgets.volume->getValue()), "120%");

    widgets.threshold->setValue (12.0, juce::sendNotificationSync);
    ASSERT_EQ (reports.size(), 2u);
    EXPECT_EQ (reports.back()->threshold, 12);
    EXPECT_FLOAT_EQ (reports.back()->volume, 120.0f);

    widgets.sensitivity->setValue (3.0, juce::sendNotificationSync);
    widgets.gain->setValue (1.5, juce::sendNotificationSync);
    // Every slider move sends its own report, so two more moves make four.
    ASSERT_EQ (reports.size(), 4u);
    EXPECT_EQ (reports.back()->sensitivity, 3);
    EXPECT_FLOAT_EQ (reports.back()->gain, 1.5f);
    EXPECT_EQ (reports.back()->filePath, channel.filePath);
}

TEST_F (ChannelStrip, PlaySendsTheFileAndTheVolumeSliderValue)
{
    click (*widgets.play);
    EXPECT_TRUE (previews.empty()) << "an empty strip has nothing to play";

    const auto kick = wav ("kick.wav");
    Channel channel = makeChannel (path (kick));
    channel.volume = 40.0f;
    strip.setChannel (channel);
    widgets.volume->setValue (150.0, juce::sendNotificationSync);

    click (*widgets.play);

    ASSERT_EQ (previews.size(), 1u);
    EXPECT_EQ (previews[0].first, kick);
    // The preview takes the volume slider's 150, not the stored 40.
    EXPECT_FLOAT_EQ (previews[0].second, 150.0f);

    // The slider's value, not the stored one: a stored volume beyond the slider's range
    // plays as the slider shows it.
    channel.volume = 250.0f;
    strip.setChannel (channel);
    click (*widgets.play);
    ASSERT_EQ (previews.size(), 2u);
    // The stored 250 is clamped by the slider's maximum, so the preview plays at 200.
    EXPECT_FLOAT_EQ (previews[1].second, 200.0f);

    // A path that is not a full path names no file: nothing is looked up in the working
    // directory.
    strip.setChannel (makeChannel ("kick.wav"));
    click (*widgets.play);
    // A relative path gives no preview at all.
    EXPECT_EQ (previews.size(), 2u);
}

TEST_F (ChannelStrip, WithoutCallbacksTheStripStillWorks)
{
    // No callbacks are set on this strip, so dropping, playing, sliding and clearing must all work
    // with none.
    ChannelComponent bare;
    bare.setSize (300, 600);
    StripWidgets parts (bare);
    bare.itemDropped (dragOf (wav ("Bare_Kick.wav").getFullPathName()));
    click (*parts.play);
    parts.volume->setValue (30.0, juce::sendNotificationSync);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_EQ (parts.sample->getText(), "Bare Kick");

    click (*parts.clear);
    EXPECT_EQ (parts.sample->getText(), "Drop samples from library here");
}

TEST_F (ChannelStrip, ClearReportsAnEmptyChannelAndShowsTheEmptyState)
{
    strip.setChannel (makeChannel (path (wav ("kick.wav"))));
    finishAnimations();

    // Clearing reports an empty optional rather than a channel.
    click (*widgets.clear);

    ASSERT_EQ (reports.size(), 1u);
    EXPECT_FALSE (reports[0].has_value());
    EXPECT_EQ (sampleText(), "Drop samples from library here");
    for (auto* child : widgets.columns)
    {
        EXPECT_FALSE (child->isVisible());
        EXPECT_EQ (child->getAlpha(), 0.0f);
    }

    finishAnimations();
    // In the empty layout the title moves down to y 240 and the sample label sits under it at y
    // 300, half transparent.
    EXPECT_EQ (widgets.title->getBounds(), juce::Rectangle<int> (0, 240, 300, 50));
    EXPECT_EQ (widgets.sample->getBounds(), juce::Rectangle<int> (0, 300, 300, 40));
    EXPECT_NEAR (widgets.sample->getAlpha(), 0.5f, 0.01f); // alpha is kept in 8 bits
    EXPECT_TRUE (widgets.title->isVisible());
    EXPECT_TRUE (widgets.sample->isVisible());

    // The sliders no longer edit anything.
    widgets.volume->setValue (10.0, juce::sendNotificationSync);
    // With no channel assigned, slider moves are not reported.
    EXPECT_EQ (reports.size(), 1u);
}

TEST_F (ChannelStrip, ClearWhileTheStripFadesInKeepsItsControlsHidden)
{
    strip.itemDropped (dragOf (wav ("kick.wav").getFullPathName()));
    // Cleared while the drop's fade-in is still running.
    click (*widgets.clear);

    // Ending the animations at once must not bring back what the clear hid.
    finishAnimations();
    for (auto* child : widgets.columns)
        EXPECT_FALSE (child->isVisible());

    pumpMessages (100ms);
    for (auto* child : widgets.columns)
        EXPECT_FALSE (child->isVisible());
    // After 100 ms no animation images remain, so nothing is left to bring the controls back.
    EXPECT_EQ (proxyCount(), 0);
}

TEST_F (ChannelStrip, AnimationCarriesTheStripToTheAssignedLayout)
{
    strip.itemDropped (dragOf (wav ("kick.wav").getFullPathName()));

    // Images stand in for the children while they move.
    EXPECT_GT (proxyCount(), 0);
    // While images stand in, the real widgets are hidden.
    EXPECT_FALSE (widgets.volume->isVisible());

    ASSERT_TRUE (pumpUntil ([this] { return proxyCount() == 0; }));

    // In the assigned layout, the 300 width splits into four 75-wide columns; the volume slider
    // starts at y 160 and runs to the bottom (440), the others start at 220 (380 tall); clear and
    // play sit at 210 and 250, ending 10 from the right edge.
    EXPECT_EQ (widgets.title->getBounds(), juce::Rectangle<int> (0, 30, 300, 50));
    EXPECT_EQ (widgets.sample->getBounds(), juce::Rectangle<int> (0, 60, 300, 50));
    EXPECT_EQ (widgets.clear->getBounds(), juce::Rectangle<int> (210, 120, 40, 40));
    EXPECT_EQ (widgets.play->getBounds(), juce::Rectangle<int> (250, 120, 40, 40));
    EXPECT_EQ (widgets.columns[2]->getBounds(), juce::Rectangle<int> (0, 140, 75, 20));
    EXPECT_EQ (widgets.columns[5]->getBounds(), juce::Rectangle<int> (225, 200, 75, 20));
    EXPECT_EQ (widgets.volume->getBounds(), juce::Rectangle<int> (0, 160, 75, 440));
    EXPECT_EQ (widgets.sensitivity->getBounds(), juce::Rectangle<int> (150, 220, 75, 380));
    for (auto* child : widgets.columns)
    {
        EXPECT_TRUE (child->isVisible());
        EXPECT_EQ (child->getAlpha(), 1.0f);
    }
}

TEST_F (ChannelStrip, ResizingDuringAnAnimationEndsItAndLaysOutForTheNewSize)
{
    strip.itemDropped (dragOf (wav ("kick.wav").getFullPathName()));
    ASSERT_GT (proxyCount(), 0);

    // Resizing lays the strip out, which ends the running animations at once.
    strip.setSize (400, 700);

    EXPECT_EQ (proxyCount(), 0);
    EXPECT_EQ (widgets.title->getBounds(), juce::Rectangle<int> (0, 30, 400, 50));
    EXPECT_EQ (widgets.sample->getBounds(), juce::Rectangle<int> (0, 60, 400, 40));
    EXPECT_EQ (widgets.clear->getBounds(), juce::Rectangle<int> (310, 120, 40, 40));
    EXPECT_EQ (widgets.play->getBounds(), juce::Rectangle<int> (350, 120, 40, 40));
    // At 400 by 700 the columns become 100 wide; volume runs from 160 to 700 (540) and the others
    // from 220 to 700 (480).
    EXPECT_EQ (widgets.volume->getBounds(), juce::Rectangle<int> (0, 160, 100, 540));
    EXPECT_EQ (widgets.threshold->getBounds(), juce::Rectangle<int> (100, 220, 100, 480));
    EXPECT_EQ (widgets.gain->getBounds(), juce::Rectangle<int> (300, 220, 100, 480));
    for (auto* child : widgets.columns)
    {
        EXPECT_TRUE (child->isVisible());
        EXPECT_EQ (child->getAlpha(), 1.0f);
    }

    // Nothing left running moves them back to the old size.
    pumpMessages (100ms);
    EXPECT_EQ (widgets.volume->getBounds(), juce::Rectangle<int> (0, 160, 100, 540));
}

TEST (ChannelStripWithoutAScreen, AnimatesItsChildrenThemselves)
{
    // Without a screen the strip makes no images, so its child count stays at 12 and the widgets
    // themselves move until volume reaches its final bounds.
    NoScreen noScreen;
    TemporaryFolder folder;
    const auto kick = folder.file().getChildFile ("Kick_Drum.wav");
    testing_support::writeWav (kick, 44100.0, { testing_support::sine (441, 44100.0, 440.0) });

    ChannelComponent strip;
    strip.setSize (300, 600);
    StripWidgets widgets (strip);
    strip.itemDropped (dragOf (kick.getFullPathName()));
    EXPECT_EQ (strip.getNumChildComponents(), 12);

    ASSERT_TRUE (pumpUntil ([&] { return widgets.volume->getBounds() == juce::Rectangle<int> (0, 160, 75, 440); }));
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_EQ (widgets.sample->getText(), "Kick Drum");
    EXPECT_TRUE (widgets.volume->isVisible());

    click (*widgets.clear);
    // Laying out after the clear ends the animations, so the empty layout is checked as final.
    strip.resized();
    EXPECT_FALSE (widgets.volume->isVisible());
    EXPECT_EQ (widgets.title->getBounds(), juce::Rectangle<int> (0, 240, 300, 50));
}

TEST_F (ChannelStrip, PaintsARoundedDarkPanel)
{
    finishAnimations();
    const auto image = strip.createComponentSnapshot (strip.getLocalBounds(), true, 1.0f);

    // The panel fills the top middle with this colour, while the corners stay transparent because
    // the panel's corners are rounded.
    EXPECT_EQ (image.getPixelAt (150, 10).getARGB(), 0xff202020u);
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (299, 599).getAlpha(), 0);
}

TEST_F (ChannelStrip, Latin1FileNameKeepsItsBytesFromTheLibraryThroughTheFileAndIsShownReadably)
{
    // Named in Latin-1 on a disk from an older system: not UTF-8. "Café_snare.wav" is one
    // such name; a Latin-1 a grave before an ASCII letter is one that JUCE's own string
    // copies overran, so it comes long, where the overrun leaves the allocator's padding.
    const std::string r = "\xef\xbf\xbd";
    // Each pair is a raw on-disk name and the title expected for it; in the first, r stands in the
    // title where the name has its single non-UTF-8 byte.
    const std::pair<std::string, std::string> names[] = {
        { "Caf\xe9_snare.wav", "Caf" + r + " snare" },
        { testing_support::foreignFileNames()[0].name, testing_support::foreignFileNames()[0].title },
    };
    const auto samples = testing_support::sine (441, 44100.0, 440.0);
    const auto samplesFolder = folder.path() / "Samples";
    std::filesystem::create_directories (samplesFolder);
    for (const auto& [name, title] : names)
    {
        SCOPED_TRACE (title);
        // Reports are cleared so each round checks only its own drop.
        reports.clear();
        const auto plain = folder.file().getChildFile ("plain.wav");
        testing_support::writeWav (plain, 44100.0, { samples });
        const std::string rawPath = (samplesFolder / name).string();
        // The file is written under a plain name and then renamed with std::filesystem, so the
        // name on disk is exactly the raw bytes of rawPath.
        std::filesystem::rename (plain.getFullPathName().toStdString(), rawPath);
        const auto shown = juce::String::fromUTF8 (title.data(), (int) title.size());

        // The library lists the file and shows its name.
        FolderItemComponent library;
        library.setBounds (0, 0, 300, 0);
        library.setFolder (juce::File (samplesFolder.string()), true);
        std::vector<FileItemComponent*> rows;
        // File rows sit one level down, inside the folder item's child blocks.
        for (auto* block : library.getChildren())
            for (auto* row : childrenOfType<FileItemComponent> (*block))
                rows.push_back (row);
        ASSERT_EQ (rows.size(), 1u);
        ASSERT_TRUE (testing_support::waitForSampleReads());
        EXPECT_EQ (childrenOfType<juce::Label> (*rows[0]).at (0)->getText(), shown);

        // Dropped onto a strip with the path as the row's drag carries it (the file the row
        // plays is the one it drags).
        std::vector<juce::File> listed;
        rows[0]->setPreviewCallback ([&listed] (const juce::File& sample, float) { listed.push_back (sample); });
        rows[0]->playButtonClicked();
        ASSERT_EQ (listed.size(), 1u);
        // The row's file must give back the raw bytes, not a re-encoded name, for the drop below
        // to carry them.
        ASSERT_EQ (listed[0].getFullPathName().toStdString(), rawPath);
        strip.itemDropped (dragOf (listed[0].getFullPathName()));
        ASSERT_EQ (reports.size(), 1u);
        ASSERT_TRUE (reports[0].has_value());
        EXPECT_EQ (reports[0]->filePath, rawPath);
        EXPECT_EQ (sampleText(), shown);

        // Saved, and loaded at the next start.
        auto configuration = std::make_shared<Configuration>();
        configuration->scenes[0].channelPad1 = reports[0];
        const auto file = folder.path() / "configuration.json";
        // Saves the reported channel and loads it back, as a restart would.
        ASSERT_TRUE (Configuration::save (file, configuration));
        const auto loaded = Configuration::load (file);
        EXPECT_FALSE (std::filesystem::exists (folder.path() / "configuration.json.unreadable"));
        ASSERT_TRUE (loaded->scenes[0].channelPad1.has_value());
        EXPECT_EQ (loaded->scenes[0].channelPad1->filePath, rawPath);

        // After the restart the strip shows and plays the sample, and the synchronisation reads it.
        ChannelComponent restarted;
        restarted.setSize (300, 600);
        std::vector<juce::File> played;
        restarted.setOnPreview ([&played] (const juce::File& sample, float) { played.push_back (sample); });
        restarted.setChannel (loaded->scenes[0].channelPad1);
        StripWidgets after (restarted);
        ASSERT_TRUE (testing_support::waitForSampleReads());
        EXPECT_EQ (after.sample->getText(), shown);
        click (*after.play);
        ASSERT_EQ (played.size(), 1u);
        EXPECT_EQ (played[0].getFullPathName().toStdString(), rawPath);
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto heard = played[0].createInputStream();
        ASSERT_NE (heard, nullptr);
        // The played file is opened directly with the first registered format; the reader takes
        // over the released stream and deletes it.
        const std::unique_ptr<juce::AudioFormatReader> reader (
            formats.getKnownFormat (0)->createReaderFor (heard.release(), true));
        ASSERT_NE (reader, nullptr);
        // All 441 written samples are read back from the file the strip played.
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) samples.size());

        SampleStream stream (formats, loaded->scenes[0].channelPad1);
        std::vector<float> left (2048), right (2048);
        // The stream built from the loaded channel must deliver at least one frame into the
        // 2048-frame buffers.
        EXPECT_GT (stream.read (left.data(), right.data(), left.size()), 0u) << "the synchronisation finds no sample";
        // Removing the file keeps the next round's folder to a single sample, which the row count
        // check requires.
        std::filesystem::remove (rawPath);
    }
}
