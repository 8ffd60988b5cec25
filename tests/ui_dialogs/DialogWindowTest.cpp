// The dialog frame in real windows: needs an X server.
#include "ui/DeviceOperationDialog.h"
#include "ui/FirmwareDialogs.h"
#include "ui/SynchronizationComponent.h"
#include "tests/ui_dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace dialog_testing;
using devicesim::Fault;
using devicesim::Simulator;
namespace cmd = devicesim::command;

namespace
{
bool hasCornerResizer (juce::Component& window)
{
    for (int i = 0; i < window.getNumChildComponents(); ++i)
        if (dynamic_cast<juce::ResizableCornerComponent*> (window.getChildComponent (i)) != nullptr)
            return true;
    return false;
}

// A timer of the message thread that notes, on each of its ticks, how far a run has come
// (a mark, or -1 once the run is past what is watched).
class TickWatch : public juce::Timer
{
public:
    explicit TickWatch (std::function<int()> markOfTheRun) : mark (std::move (markOfTheRun)) { startTimer (10); }
    ~TickWatch() override { stopTimer(); }

    void timerCallback() override
    {
        if (const int now = mark(); now >= 0)
            marks.insert (now);
    }

    // The different marks the ticks saw while the run went on.
    std::size_t marksSeen() const { return marks.size(); }

private:
    std::function<int()> mark;
    std::set<int> marks;
};

class DialogWindows : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Leave no window behind for the next test.
        for (auto* window : topLevelWindows<juce::TopLevelWindow>())
            window->exitModalState (0);
        pumpMessages (100ms);
    }

    ScopedDataFolder data;
};
} // namespace

TEST_F (DialogWindows, TheFrameIsAModalGreyResizableWindowThatEscapeDoesNotClose)
{
    auto* frame = showDeviceOperationDialog (std::make_unique<SynchronizationComponent>());
    ASSERT_NE (frame, nullptr);
    juce::Component::SafePointer<juce::DialogWindow> window (frame);
    pumpMessages (100ms);
    ASSERT_NE (window.getComponent(), nullptr);

    EXPECT_TRUE (frame->isCurrentlyModal());
    EXPECT_TRUE (frame->isVisible());
    EXPECT_EQ (frame->getName(), "");
    EXPECT_EQ (frame->getBackgroundColour(), juce::Colour (0xff808080));
    EXPECT_TRUE (frame->isUsingNativeTitleBar());
    EXPECT_TRUE (frame->isResizable());
    EXPECT_FALSE (hasCornerResizer (*frame));
    auto* content = frame->getContentComponent();
    ASSERT_NE (dynamic_cast<SynchronizationComponent*> (content), nullptr);
    EXPECT_EQ (content->getWidth(), 600);
    EXPECT_EQ (content->getHeight(), 200);

    static_cast<juce::Component&> (*frame).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    ASSERT_TRUE (pumpPostedMessages()); // what a close would have set off: the window's deletion
    ASSERT_NE (window.getComponent(), nullptr);
    EXPECT_TRUE (frame->isVisible());
    EXPECT_TRUE (frame->isCurrentlyModal());

    // The title bar's close button: the window goes, and its content with it.
    juce::Component::SafePointer<juce::Component> contentPointer (content);
    frame->closeButtonPressed();
    EXPECT_TRUE (pumpUntil ([&window] { return window.getComponent() == nullptr; }, 10s));
    EXPECT_EQ (contentPointer.getComponent(), nullptr);
}

TEST_F (DialogWindows, ASynchronisationDialogClosesItsWindowAfterSuccess)
{
    Simulator device (data.device (1));
    auto monitor = std::make_shared<BackgroundThread>();
    auto content = std::make_unique<SynchronizationComponent>();
    auto& dialog = *content;
    dialog.setBackgroundThread (monitor);
    dialog.start (std::make_shared<Configuration>());
    juce::Component::SafePointer<juce::DialogWindow> window (showDeviceOperationDialog (std::move (content)));

    ASSERT_TRUE (tickUntilStatus (dialog, "Complete"));
    for (int tick = 2; tick <= 5; ++tick)
        dialog.timerCallback();
    EXPECT_NE (window.getComponent(), nullptr); // deleted after the callback, not inside it
    EXPECT_TRUE (pumpUntil ([&window] { return window.getComponent() == nullptr; }, 10s));
    EXPECT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));
}

TEST_F (DialogWindows, UpdateOpensOnAFolderNamedLikeTheImageAndFails)
{
    std::filesystem::create_directory (data.files() / "firmware.bin");
    testing_support::ScopedStartFolder startFolder (data.files());
    auto monitor = std::make_shared<BackgroundThread>();

    FirmwareInfoComponent info;
    info.setBackgroundThread (monitor);
    info.getUpdateButton().triggerClick();
    pumpUntil ([] { return ! topLevelWindows<juce::DialogWindow>().empty(); }, 10s);

    const auto dialogs = topLevelWindows<juce::DialogWindow>();
    ASSERT_EQ (dialogs.size(), 1u);
    EXPECT_TRUE (dialogs[0]->isCurrentlyModal());
    auto* update = dynamic_cast<FirmwareUpdateComponent*> (dialogs[0]->getContentComponent());
    ASSERT_NE (update, nullptr);
    EXPECT_EQ (update->getWidth(), 600);
    ASSERT_TRUE (tickUntilStatus (*update, "Invalid firmware file."));
    EXPECT_EQ (text (update->getPercentLabel()), "Oops!");
    EXPECT_TRUE (dialogs[0]->isVisible()); // stays until the user closes it
}

TEST_F (DialogWindows, AStartFolderNamedInLatin1IsWhereTheImageIsLookedForAndIsShownReadably)
{
    const auto start = data.files() / "Andr\xe0_programs_folder_named_on_an_older_system";
    std::filesystem::create_directory (start);
    testing_support::ScopedStartFolder startFolder (start);
    FirmwareInfoComponent info;

    // Without an image: the message names the place readably.
    info.getUpdateButton().triggerClick();
    pumpUntil ([] { return ! topLevelWindows<juce::AlertWindow>().empty(); }, 10s);
    auto alerts = topLevelWindows<juce::AlertWindow>();
    ASSERT_EQ (alerts.size(), 1u);
    const std::string shown = "Error. Unable to find firmware file.\n\n" + data.files().string()
                              + "/Andr\xef\xbf\xbd_programs_folder_named_on_an_older_system/firmware.bin";
    EXPECT_EQ (alerts[0]->getDescription(), juce::String::fromUTF8 (shown.data(), (int) shown.size()));
    alerts[0]->exitModalState (0);
    ASSERT_TRUE (pumpUntil ([] { return topLevelWindows<juce::AlertWindow>().empty(); }, 10s));

    // With an image there, the update reads it by that path, byte for byte, and goes on to
    // look for a device.
    writeBytes (start / "firmware.bin", 100);
    info.getUpdateButton().triggerClick();
    pumpUntil ([] { return ! topLevelWindows<juce::DialogWindow>().empty(); }, 10s);
    const auto dialogs = topLevelWindows<juce::DialogWindow>();
    ASSERT_EQ (dialogs.size(), 1u);
    auto* update = dynamic_cast<FirmwareUpdateComponent*> (dialogs[0]->getContentComponent());
    ASSERT_NE (update, nullptr);
    ASSERT_TRUE (tickUntilStatus (*update, "No devices connected."));
}

TEST_F (DialogWindows, UpdateWithoutAnImageSaysSo)
{
    testing_support::ScopedStartFolder startFolder (data.files());
    // An image in the working directory, which the directory chooser moves about, is not
    // the one of the folder the program started in.
    const auto elsewhere = data.files() / "elsewhere";
    std::filesystem::create_directory (elsewhere);
    writeBytes (elsewhere / "firmware.bin", 100);
    ScopedWorkingDirectory workingDirectory (elsewhere);

    FirmwareInfoComponent info;
    info.getUpdateButton().triggerClick();
    pumpUntil ([] { return ! topLevelWindows<juce::AlertWindow>().empty(); }, 10s);

    EXPECT_TRUE (topLevelWindows<juce::DialogWindow>().empty());
    const auto alerts = topLevelWindows<juce::AlertWindow>();
    ASSERT_EQ (alerts.size(), 1u);
    const auto expectedPath = juce::File (data.files().string()).getChildFile ("firmware.bin").getFullPathName();
    EXPECT_EQ (alerts[0]->getName(), "Error");
    EXPECT_EQ (alerts[0]->getDescription(), "Error. Unable to find firmware file.\n\n" + expectedPath);
    EXPECT_EQ (alerts[0]->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (alerts[0]->getNumButtons(), 1);
}

TEST_F (DialogWindows, OpensWithItsContentAtExactlyItsSize)
{
    // Every size the content is given on its way to the screen. A window made at another
    // size first and shrunk afterwards races the display's report of that first size.
    struct SizeLog : juce::ComponentListener
    {
        void componentMovedOrResized (juce::Component& component, bool, bool) override
        {
            sizes.insert ({ component.getWidth(), component.getHeight() });
        }
        std::set<std::pair<int, int>> sizes;
    };

    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE (round);
        SizeLog log;
        auto content = std::make_unique<SynchronizationComponent>();
        content->addComponentListener (&log);
        auto* frame = showDeviceOperationDialog (std::move (content));
        ASSERT_NE (frame, nullptr);
        juce::Component::SafePointer<juce::DialogWindow> window (frame);
        // The display reports the window's first size some time after it is shown.
        ASSERT_TRUE (pumpUntil ([frame] { return frame->getPeer() != nullptr && frame->isShowing(); }, 10s));
        pumpMessages (300ms);
        ASSERT_NE (window.getComponent(), nullptr);
        auto* shown = frame->getContentComponent();
        ASSERT_NE (shown, nullptr);
        EXPECT_EQ (shown->getBounds(), juce::Rectangle<int> (0, 0, 600, 200));
        EXPECT_EQ (frame->getWidth(), 600);
        EXPECT_EQ (frame->getHeight(), 200);
        EXPECT_EQ (log.sizes, (std::set<std::pair<int, int>> { { 600, 200 } }));
        shown->removeComponentListener (&log);
        frame->exitModalState (0);
        ASSERT_TRUE (pumpUntil ([&window] { return window.getComponent() == nullptr; }, 10s));
    }
}

TEST_F (DialogWindows, ClosedDuringItsRunASynchronisationNeverHoldsTheWindowAndCompletes)
{
    Simulator device (data.device (1));
    // Each scene record is answered late: the run lasts a few seconds.
    device.addFault (Fault::late (cmd::sceneData, 150ms).repeated (0));
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));

    auto content = std::make_unique<SynchronizationComponent>();
    content->setBackgroundThread (monitor);
    content->start (std::make_shared<Configuration>());
    auto* frame = showDeviceOperationDialog (std::move (content));
    ASSERT_NE (frame, nullptr);
    juce::Component::SafePointer<juce::DialogWindow> window (frame);
    ASSERT_TRUE (pumpUntil ([&device] { return device.sceneCount() >= 1; }, 30s));

    // The user closes it the way the title bar does, and then quits: the message loop goes
    // on, the dialog stays until the run has ended, and the quit waits for that.
    frame->closeButtonPressed();
    EXPECT_TRUE (frame->isVisible());
    EXPECT_TRUE (frame->isCurrentlyModal());
    std::vector<std::size_t> scenesAtQuit;
    quitWhenNoTransferRuns (QuitRequest::fromTheSystem, [&] { scenesAtQuit.push_back (device.sceneCount()); });
    TickWatch watch ([&device] {
        const auto scenes = device.sceneCount();
        return scenes < 20 ? (int) scenes : -1;
    });
    ASSERT_TRUE (pumpUntil ([&window] { return window.getComponent() == nullptr; }, 60s));

    // The ticks went on throughout the run: they saw it at scene after scene.
    EXPECT_GE (watch.marksSeen(), 5u);
    EXPECT_EQ (device.sceneCount(), 20u);
    EXPECT_EQ (scenesAtQuit, std::vector<std::size_t> { 20 });
    EXPECT_TRUE (noticesRemoval (*monitor, device));
}

TEST_F (DialogWindows, ClosedDuringItsRunAFirmwareUpdateNeverHoldsTheWindowAndCompletes)
{
    auto options = data.device (1, devicesim::Mode::bootloader);
    options.firmware = { 1, 1, 4096, 0xabcdef01 };
    options.rebootDelay = 20ms;
    Simulator device (options);
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&monitor] { return sameVersion (monitor->getFirmwareInfo(), 1, 1); }, 10s));
    writeBytes (data.files() / "firmware.bin", 5 * 8192); // five blocks, half a second each

    auto content = std::make_unique<FirmwareUpdateComponent>();
    content->setBackgroundThread (monitor);
    content->start (juce::String ((data.files() / "firmware.bin").string()));
    auto* frame = showDeviceOperationDialog (std::move (content));
    ASSERT_NE (frame, nullptr);
    juce::Component::SafePointer<juce::DialogWindow> window (frame);
    ASSERT_TRUE (pumpUntil ([&device] { return device.commandCount (cmd::firmwareBlock) >= 1; }, 30s));

    frame->closeButtonPressed();
    EXPECT_TRUE (frame->isVisible());
    TickWatch watch ([&device] {
        if (device.commandCount (cmd::startNewFirmware) > 0)
            return -1;
        return (int) device.commandCount (cmd::firmwareBlock);
    });
    ASSERT_TRUE (pumpUntil ([&window] { return window.getComponent() == nullptr; }, 60s));

    EXPECT_GE (watch.marksSeen(), 3u);
    EXPECT_EQ (device.firmwareTransfers().size(), 1u);
    // The monitor reads the new firmware and runs again.
    ASSERT_TRUE (pumpUntil ([&monitor] { return sameVersion (monitor->getFirmwareInfo(), 1, 3); }, 10s));
    EXPECT_TRUE (noticesRemoval (*monitor, device));
}

TEST_F (DialogWindows, ATransferDialogClosesOnceItsRunHasEnded)
{
    // After a failure, and after a success while it still shows "Complete": the close
    // button closes it, and the monitor runs again.
    for (const bool withDevice : { false, true })
    {
        SCOPED_TRACE (withDevice);
        std::optional<Simulator> device;
        if (withDevice)
            device.emplace (data.device (1));
        auto monitor = std::make_shared<BackgroundThread>();
        auto content = std::make_unique<SynchronizationComponent>();
        auto& dialog = *content;
        dialog.setBackgroundThread (monitor);
        dialog.start (std::make_shared<Configuration>());
        auto* frame = showDeviceOperationDialog (std::move (content));
        ASSERT_NE (frame, nullptr);
        juce::Component::SafePointer<juce::DialogWindow> window (frame);

        ASSERT_TRUE (tickUntilStatus (dialog, withDevice ? "Complete" : "No devices connected."));
        frame->closeButtonPressed();
        ASSERT_TRUE (pumpUntil ([&window] { return window.getComponent() == nullptr; }, 10s));
        if (! withDevice)
            device.emplace (data.device (2));
        EXPECT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));
    }
}
