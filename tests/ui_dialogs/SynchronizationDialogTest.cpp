#include "ui/SynchronizationComponent.h"
#include "tests/ui_dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>

using namespace dialog_testing;
using devicesim::Fault;
using devicesim::Simulator;
namespace cmd = devicesim::command;

namespace
{
class SynchronizationDialog : public ::testing::Test
{
protected:
    ScopedDataFolder data;
    std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
};
} // namespace

TEST_F (SynchronizationDialog, ShowsTheRunAndClosesOnTheFifthTickAfterCompletion)
{
    Simulator device (data.device (1));
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));

    SynchronizationComponent dialog;
    dialog.setBackgroundThread (monitor);
    dialog.start (configuration);
    EXPECT_TRUE (dialog.isTimerRunning());
    EXPECT_EQ (dialog.getTimerInterval(), 500);
    EXPECT_EQ (text (dialog.getPercentLabel()), "0%");
    EXPECT_EQ (text (dialog.getStatusLabel()), "Loading...");

    ASSERT_TRUE (tickUntilStatus (dialog, "Complete"));
    EXPECT_EQ (text (dialog.getPercentLabel()), "100%");
    EXPECT_EQ (device.sceneCount(), 20u);

    // The monitor stays paused while the dialog shows the result: it does not notice that
    // the device has gone.
    device.unplug();
    std::this_thread::sleep_for (1500ms); // a negative check: a running monitor notices within a pass
    EXPECT_TRUE (monitor->isConnected());

    for (int tick = 2; tick <= 4; ++tick)
    {
        dialog.timerCallback();
        EXPECT_TRUE (dialog.isTimerRunning()) << tick;
        EXPECT_EQ (text (dialog.getPercentLabel()), "100%");
        EXPECT_EQ (text (dialog.getStatusLabel()), "Complete");
    }
    dialog.timerCallback(); // the fifth: closes (no window here, so the component stays)
    EXPECT_FALSE (dialog.isTimerRunning());
    EXPECT_EQ (text (dialog.getPercentLabel()), "100%");
    EXPECT_EQ (text (dialog.getStatusLabel()), "Complete");
    EXPECT_TRUE (waitFor ([&monitor] { return ! monitor->isConnected(); }, 10s));
}

TEST_F (SynchronizationDialog, AQuitWaitsForTheRunToEnd)
{
    struct Case
    {
        bool withDevice;
        const char* finalStatus;
    };
    for (const auto& c : { Case { true, "Complete" }, Case { false, "No devices connected." } })
    {
        SCOPED_TRACE (c.finalStatus);
        std::optional<Simulator> device;
        if (c.withDevice)
            device.emplace (data.device (1));
        SynchronizationComponent dialog;
        dialog.start (configuration);
        expectWaitingActionRunsWhenTheRunEnds (dialog, c.finalStatus);
        if (c.withDevice)
        {
            EXPECT_EQ (device->sceneCount(), 20u);
        }
    }
}

TEST_F (SynchronizationDialog, AFailureShowsOopsStopsTheTimerAndResumesTheMonitor)
{
    auto monitor = std::make_shared<BackgroundThread>();
    SynchronizationComponent dialog;
    dialog.setBackgroundThread (monitor);
    dialog.start (configuration);

    ASSERT_TRUE (tickUntilStatus (dialog, "No devices connected."));
    EXPECT_EQ (text (dialog.getPercentLabel()), "Oops!");
    EXPECT_FALSE (dialog.isTimerRunning());

    // Resumed: a device plugged in now is found.
    Simulator device (data.device (2));
    EXPECT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));
}

TEST_F (SynchronizationDialog, AFailureDuringTheRunIsShownUntilTheDialogIsClosed)
{
    Simulator device (data.device (1));
    device.addFault (Fault::wrongCode (cmd::sceneData, 0x2001).onNth (4));

    SynchronizationComponent dialog;
    dialog.start (configuration);
    const std::string failure = "Error pushing scene data for scene 4. (Error: -7)";
    ASSERT_TRUE (tickUntilStatus (dialog, failure));
    EXPECT_EQ (text (dialog.getPercentLabel()), "Oops!");
    EXPECT_FALSE (dialog.isTimerRunning());
}

TEST_F (SynchronizationDialog, ClosedDuringTheRunItWaitsAndResumesTheMonitor)
{
    Simulator device (data.device (1));
    device.addFault (Fault::noReply (cmd::sceneData)); // holds the run for a second
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));

    {
        auto dialog = std::make_unique<SynchronizationComponent>();
        dialog->setBackgroundThread (monitor);
        dialog->start (configuration);
        ASSERT_TRUE (waitFor ([&device] { return device.commandCount (cmd::sceneData) == 1; }));
    }
    // The run ended inside the destructor, at the unanswered scene record.
    EXPECT_EQ (device.commands().back(), cmd::sceneData);
    EXPECT_TRUE (noticesRemoval (*monitor, device));
}

TEST_F (SynchronizationDialog, LabelsKeepTheirMarginsAndHeightsWhenResized)
{
    SynchronizationComponent dialog;
    for (const auto& [width, height] : { std::pair { 600, 200 }, std::pair { 900, 450 }, std::pair { 300, 120 } })
    {
        dialog.setSize (width, height);
        EXPECT_EQ (dialog.getPercentLabel().getBounds(), juce::Rectangle<int> (10, 50, width - 20, 80));
        EXPECT_EQ (dialog.getStatusLabel().getBounds(), juce::Rectangle<int> (10, 120, width - 20, 70));
    }
}
