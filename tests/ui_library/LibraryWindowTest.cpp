/*
 * Drives the file library's rows, the sidebar and their dialogs through real desktop windows, so
 * that mouse input and modal loops follow the framework's own event path. FileRowInWindow builds
 * one folder row holding one sample and feeds raw mouse events to the window's peer; DragHost
 * records every drag that starts, so tests can count them. SidebarInWindow gives the sidebar a
 * sandboxed environment: its own home, working directory and search path. ChooserAnswer polls for
 * the directory chooser and answers it from inside the modal loop, which runs only while a test
 * pumps messages.
 */
#include "ui/FileItemComponent.h"
#include "ui/FolderItemComponent.h"
#include "ui/FirmwareDialogs.h"
#include "ui/SidebarComponent.h"
#include "ui/ChannelComponent.h"

#include "tests/ui_library/LibraryTestSupport.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/SampleReads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

using namespace library_testing;

namespace
{
const juce::juce_wchar playGlyph = 0xf04b;

// The main window's role in a drag: the container that file rows find among their parents.
class DragHost : public juce::Component, public juce::DragAndDropContainer
{
public:
    // Called once for each drag the container starts, so the size of descriptions is the number of
    // drags and each entry is the payload a drop target would get.
    void dragOperationStarted (const juce::DragAndDropTarget::SourceDetails& details) override
    {
        descriptions.push_back (details.description.toString());
    }

    std::vector<juce::String> descriptions;
};
} // namespace

// Mouse input through a real window, so that events take the framework's own path to the
// row, its label and its button.
class FileRowInWindow : public ::testing::Test
{
protected:
    // Only a component on the desktop has a peer, and send needs that peer, so the row is attached
    // to a visible window before any event.
    void SetUp() override
    {
        sample = temporary.file().getChildFile ("Kick 01.wav");
        writeSample (sample, "Kick");
        // Height 0 leaves the row to size itself from its content once setFolder lists the folder.
        folderRow.setBounds (0, 0, 300, 0);
        folderRow.setFolder (temporary.file(), true);
        folderRow.setPreviewCallback ([this] (const juce::File& file, float volume) { previews.emplace_back (file, volume); });
        host.setSize (300, 200);
        host.addAndMakeVisible (folderRow);
        host.addToDesktop (0);
        host.setVisible (true);
        peer = host.getPeer();
        ASSERT_NE (peer, nullptr);
        // at (0) throws if listing produced no file row, so a fixture that shows no sample fails
        // here rather than crashing later.
        item = descendantsOfType<FileItemComponent> (folderRow).at (0);
    }

    void TearDown() override
    {
        // A button-free event at a far corner ends any press a test left held, so the next test
        // doesn't start inside a drag.
        release ({ 290.0f, 190.0f });
        host.removeFromDesktop();
    }

    // Pressure is 1 exactly while a button is down. Events sent with equal times look like one
    // instant to the framework, which the no-drag test relies on.
    void send (juce::Point<float> position, juce::ModifierKeys modifiers, juce::int64 time = juce::Time::currentTimeMillis())
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position, modifiers,
                                modifiers.isAnyMouseButtonDown() ? 1.0f : 0.0f, 0.0f, time);
    }
    // move and release send the same event; the two names say which part of a gesture it plays.
    void move (juce::Point<float> position) { send (position, {}); }
    // Sending press again at another point, with the button still down, is how the tests drag.
    void press (juce::Point<float> position) { send (position, juce::ModifierKeys::leftButtonModifier); }
    void release (juce::Point<float> position) { send (position, {}); }

    testing_support::TemporaryFolder temporary;
    juce::File sample;
    DragHost host;
    FolderItemComponent folderRow;
    FileItemComponent* item = nullptr;
    juce::ComponentPeer* peer = nullptr;
    std::vector<std::pair<juce::File, float>> previews;
};

TEST_F (FileRowInWindow, PressAndMoveStartsOneDragCarryingTheFullPath)
{
    // The file row sits at (50, 50); press on its label and drag away in several steps.
    press ({ 80.0f, 75.0f });
    // Twenty steps of 4 pixels right and 2 down end at (160, 115), exactly where the release
    // happens, so the drop lands on the last drag position.
    for (float x = 84.0f; x <= 160.0f; x += 4.0f)
        press ({ x, 75.0f + (x - 80.0f) / 2.0f });

    EXPECT_TRUE (host.isDragAndDropActive());
    EXPECT_EQ (host.getCurrentDragDescription().toString(), sample.getFullPathName());
    ASSERT_EQ (host.descriptions.size(), 1u);
    EXPECT_EQ (host.descriptions[0], sample.getFullPathName());

    // The drag image fades and goes on the container's timer.
    release ({ 160.0f, 115.0f });
    // The drag stays active until the container's timer removes the image, so the check waits
    // rather than testing right after release.
    EXPECT_TRUE (pumpUntil ([this] { return ! host.isDragAndDropActive(); }, 10s));
    EXPECT_EQ (host.descriptions.size(), 1u);
}

TEST_F (FileRowInWindow, PressWithoutMoveStartsNoDrag)
{
    // Same point twice and a release: no movement at all, the first no-drag case.
    press ({ 100.0f, 75.0f });
    press ({ 100.0f, 75.0f });
    release ({ 100.0f, 75.0f });

    // A click's jitter of a pixel or two, all at the press's time: the framework counts a
    // press held for long as a drag.
    const auto left = juce::ModifierKeys::leftButtonModifier;
    const auto time = juce::Time::currentTimeMillis();
    send ({ 100.0f, 75.0f }, left, time);
    send ({ 101.0f, 76.0f }, left, time);
    send ({ 102.0f, 76.0f }, left, time);
    // The release also carries the press's time, so no time passes between the press and the
    // release.
    send ({ 102.0f, 76.0f }, {}, time);
    // Posted messages are delivered before the check, so a drag started asynchronously would still
    // show up.
    pumpMessages();
    EXPECT_TRUE (host.descriptions.empty());
    EXPECT_FALSE (host.isDragAndDropActive());
}

TEST_F (FileRowInWindow, PointerOverTheRowOrItsChildrenShowsThePlayButtonWhichPreviewsOnce)
{
    auto* play = buttonWithGlyph (*item, playGlyph);
    ASSERT_NE (play, nullptr);
    EXPECT_FALSE (play->isVisible());

    move ({ 200.0f, 95.0f }); // the row's own background
    EXPECT_TRUE (play->isVisible());
    move ({ 80.0f, 75.0f }); // the title label
    EXPECT_TRUE (play->isVisible());
    // With the row at (50, 50), its button's span of 200 to 240 becomes 250 to 290 in the window,
    // and 275 lies inside it.
    move ({ 275.0f, 75.0f }); // the play button (row x 200..240 + 50)
    EXPECT_TRUE (play->isVisible());

    press ({ 275.0f, 75.0f });
    release ({ 275.0f, 75.0f });
    pumpMessages();
    ASSERT_EQ (previews.size(), 1u);
    EXPECT_EQ (previews[0].first, sample);
    // The callback gets the volume as a number out of 100, not a fraction.
    EXPECT_FLOAT_EQ (previews[0].second, 100.0f);
    EXPECT_TRUE (host.descriptions.empty());

    // The header lies above the file row, so the pointer has left the row and all of its children.
    move ({ 150.0f, 25.0f }); // the folder's header
    EXPECT_FALSE (play->isVisible());
}

TEST_F (FileRowInWindow, ASampleNamedInLatin1IsDraggedOntoAStripWithItsOwnBytes)
{
    // The sample renamed as a disk from an older system names it, and listed again.
    const auto& foreign = testing_support::foreignFileNames()[0];
    // raw holds the renamed path as bytes, which need not be valid UTF-8; the later checks compare
    // against it byte for byte.
    const auto raw = testing_support::renamedTo (sample.getFullPathName().toStdString(), foreign.name).string();
    // Listing again is needed because the old row still names the old file; the old item pointer
    // is gone with it.
    folderRow.setFolder (temporary.file(), true);
    item = descendantsOfType<FileItemComponent> (folderRow).at (0);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_EQ (labelTexts (*item).at (0), "Kick") << "the title inside the file";

    ChannelComponent strip;
    std::vector<std::optional<Channel>> reports;
    strip.setOnChannelChanged ([&reports] (std::optional<Channel> channel) { reports.push_back (std::move (channel)); });
    // Widening the window makes room for the strip at x 300 to 600, so the drop point (450, 200)
    // falls on the strip.
    host.setSize (600, 400);
    strip.setBounds (300, 0, 300, 400);
    host.addAndMakeVisible (strip);

    press ({ 80.0f, 75.0f });
    // The last step is x 444, about y 196, close to the release at (450, 200).
    for (float x = 84.0f; x <= 450.0f; x += 8.0f)
        press ({ x, 75.0f + (x - 80.0f) / 3.0f });
    ASSERT_TRUE (host.isDragAndDropActive());
    // Compared as std::string, so any change to the bytes on the way through juce::String fails
    // here.
    EXPECT_EQ (host.getCurrentDragDescription().toString().toStdString(), raw);
    release ({ 450.0f, 200.0f });
    pumpUntil ([this] { return ! host.isDragAndDropActive(); }, 5s);

    ASSERT_EQ (reports.size(), 1u);
    ASSERT_TRUE (reports[0].has_value());
    EXPECT_EQ (reports[0]->filePath, raw);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    // The strip reads the dropped file itself and shows the same embedded title as the row.
    EXPECT_EQ (labelTexts (strip).at (1), "Kick");
}

namespace
{
// Depth first in child order: the first match, checking each child before its subtree, or nullptr
// when none is found.
template <typename Type>
Type* findDescendant (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<Type*> (child))
            return typed;
        if (auto* deeper = findDescendant<Type> (*child))
            return deeper;
    }
    return nullptr;
}

// Answers the directory chooser once it is up: the handler gets the dialog and its browser
// and returns the dialog's result (0 cancels).
class ChooserAnswer : private juce::Timer
{
public:
    explicit ChooserAnswer (std::function<int (juce::ResizableWindow&, juce::FileBrowserComponent&)> handler)
        : answer (std::move (handler))
    {
        // Polls every 20 ms; the timer fires only while the message loop runs, which pumpUntil
        // provides during the chooser's modal loop.
        startTimer (20);
    }
    // Stopping in the destructor keeps a late tick from calling a handler whose captured locals
    // are gone.
    ~ChooserAnswer() override { stopTimer(); }

    bool answered = false;

private:
    void timerCallback() override
    {
        auto* dialog = dynamic_cast<juce::ResizableWindow*> (juce::Component::getCurrentlyModalComponent());
        if (dialog == nullptr)
            return;
        auto* browser = findDescendant<juce::FileBrowserComponent> (*dialog);
        if (browser == nullptr)
            return;
        // Stopped before answering, so the handler runs once even if the dialog is slow to close.
        stopTimer();
        answered = true;
        dialog->exitModalState (answer (*dialog, *browser));
    }

    std::function<int (juce::ResizableWindow&, juce::FileBrowserComponent&)> answer;
};

class SidebarInWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sidebar.setConfiguration (configuration);
        sidebar.setSize (300, 690);
        sidebar.addToDesktop (0);
        sidebar.setVisible (true);
    }

    void TearDown() override { sidebar.removeFromDesktop(); }

    std::vector<FolderItemComponent*> rows()
    {
        auto* explorer = findDescendant<FileExplorerComponent> (sidebar);
        return childrenOfType<FolderItemComponent> (*explorer);
    }

    // Declaration order matters: temporary is built before home and run, which are created inside
    // it. sidebar comes last, so it is destroyed first, while the environment is still in place.
    testing_support::TemporaryFolder temporary;
    juce::File home = createdFolder (temporary.file().getChildFile ("home"));
    juce::File run = createdFolder (temporary.file().getChildFile ("run"));
    // No zenity or kdialog on the path: the framework's own chooser comes up, which the
    // test can answer.
    testing_support::ScopedEnvironment path { "PATH", temporary.path().string() };
    // The chooser starts in HOME, which the first test checks through startedIn.
    testing_support::ScopedEnvironment homeVariable { "HOME", home.getFullPathName().toStdString() };
    WorkingDirectory workingDirectory { run };
    testing_support::ScopedStartFolder startFolder { run.getFullPathName().toStdString() };
    std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
    SidebarComponent sidebar;
};
} // namespace

TEST_F (SidebarInWindow, ChosenFolderIsAddedAndTheWorkingDirectoryKept)
{
    const auto folder = temporary.file().getChildFile ("Picked");
    ASSERT_TRUE (folder.createDirectory());
    writeSample (folder.getChildFile ("kick.wav"));

    juce::File startedIn;
    juce::String title;
    ChooserAnswer chooser ([&] (juce::ResizableWindow& dialog, juce::FileBrowserComponent& browser) {
        startedIn = browser.getRoot();
        title = dialog.getName();
        browser.setRoot (folder);
        // A result of 1 confirms the dialog with the browser's current root, now the picked
        // folder.
        return 1;
    });
    sidebar.addFolder();
    // Both conditions are needed: the dialog is answered first, and the configuration is updated
    // only after the modal loop returns.
    ASSERT_TRUE (pumpUntil ([&] { return chooser.answered && ! configuration->directories.empty(); }, 5s));

    EXPECT_EQ (startedIn, home);
    EXPECT_EQ (title, "Please select the directory to use...");
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), run);
    EXPECT_EQ (configuration->directories, (std::vector<std::string> { folder.getFullPathName().toStdString() }));
    const auto shown = rows();
    // The picked folder comes after the one row shown before, as the cancel test's count of 1
    // shows.
    ASSERT_EQ (shown.size(), 2u);
    EXPECT_EQ (shown[1]->getFolder(), folder);
}

TEST_F (SidebarInWindow, CancellingTheChooserChangesNothing)
{
    ChooserAnswer chooser ([&] (juce::ResizableWindow&, juce::FileBrowserComponent& browser) {
        browser.setRoot (temporary.file());
        return 0;
    });
    sidebar.addFolder();
    // Waits until the modal loop has fully ended, so the checks below see its final state.
    ASSERT_TRUE (pumpUntil ([&] { return chooser.answered && juce::Component::getNumCurrentlyModalComponents() == 0; },
                            5s));

    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), run);
    EXPECT_TRUE (configuration->directories.empty());
    EXPECT_EQ (rows().size(), 1u);
}

TEST_F (SidebarInWindow, TheFirmwareButtonOpensTheFirmwareInformationDialog)
{
    auto monitor = std::make_shared<BackgroundThread>();
    sidebar.setBackgroundThread (monitor);
    // 0xf019 is the firmware button's glyph; triggerClick bypasses mouse input.
    buttonWithGlyph (sidebar, 0xf019)->triggerClick();
    pumpUntil ([] { return ! testing_support::topLevelWindows<juce::DialogWindow>().empty(); }, 10s);

    juce::DialogWindow* dialog = nullptr;
    // The last dialog in top-level order is taken, the one the click opened.
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            dialog = window;
    ASSERT_NE (dialog, nullptr);
    auto* content = dynamic_cast<FirmwareInfoComponent*> (dialog->getContentComponent());
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getBounds().getWidth(), 600);
    EXPECT_EQ (content->getBounds().getHeight(), 200);
    EXPECT_TRUE (dialog->isCurrentlyModal());

    // Leaving the modal state first, then deleting the dialog and detaching the monitor, cleans up
    // before the fixture tears the sidebar down.
    dialog->exitModalState (0);
    delete dialog;
    sidebar.setBackgroundThread (nullptr);
}
