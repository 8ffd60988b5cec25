#include "ui/SynchronizationComponent.h"
#include "tests/device/MonitorTestSupport.h"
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
    // the device has gone. A monitor that runs meanwhile shows how long that takes: the
    // paused one would have noticed by the time the running one has, and made a whole pass
    // more.
    auto witness = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&witness] { return witness->isConnected(); }, 10s));
    device.unplug();
    ASSERT_TRUE (waitFor ([&witness] { return ! witness->isConnected(); }, 10s));
    device_testing::PassWatch passes (data);
    ASSERT_TRUE (passes.waitForAWholePass());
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
    Simulator device (data.device (1));
    expectQuitsWaitForTheRun<SynchronizationComponent> (
        [&] (bool runFails) {
            if (runFails)
                device.addFault (Fault::wrongCode (cmd::sceneData, 0x2001).onNth (4));
            auto dialog = std::make_unique<SynchronizationComponent>();
            dialog->start (configuration);
            return dialog;
        },
        "synchronisation", "Complete", "Error pushing scene data for scene 4. (Error: -7)");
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
        ::testing::internal::CaptureStderr();
    }
    // The run ended inside the destructor, at the unanswered scene record; no tick showed
    // its failure, which goes to the standard error.
    EXPECT_EQ (::testing::internal::GetCapturedStderr(),
               "Kolvex: the synchronisation failed: Error pushing scene data for scene 1. (Error: -6)\n");
    EXPECT_EQ (device.commands().back(), cmd::sceneData);
    EXPECT_TRUE (noticesRemoval (*monitor, device));
}

TEST_F (SynchronizationDialog, WithoutTheMessageLoopTheEndWaitsForTheRunAndTellsItsFailure)
{
    // The end that the loss of the display makes: no tick comes any more. It returns once the
    // run has ended and tells a failure on the standard error; a quit that waited is left to
    // it, and a tick that still came would tell nothing again.
    struct Case
    {
        bool fails;
        std::size_t scenes;
        const char* told;
    };
    for (const auto& c : { Case { false, 20, "" },
                           Case { true, 4, "Kolvex: the synchronisation failed: Error pushing scene data for scene 4. (Error: -7)\n" } })
    {
        SCOPED_TRACE (c.fails);
        Simulator device (data.device (1));
        if (c.fails)
            device.addFault (Fault::wrongCode (cmd::sceneData, 0x2001).onNth (4));
        device.addFault (Fault::late (cmd::sceneData, 100ms).repeated (0)); // two seconds of run
        SynchronizationComponent dialog;
        dialog.start (configuration);
        ASSERT_TRUE (device.waitUntil ([&device] { return device.sceneCount() >= 1; }, 30s));
        int quits = 0;
        quitWhenNoTransferRuns (QuitRequest::fromTheWindow, [&quits] { ++quits; });

        ::testing::internal::CaptureStderr();
        waitForTransfersToEnd();
        dialog.timerCallback();
        EXPECT_EQ (::testing::internal::GetCapturedStderr(), c.told);
        EXPECT_EQ (device.sceneCount(), c.scenes);
        EXPECT_FALSE (dialog.isRunGoingOn());
        EXPECT_EQ (quits, 0);
    }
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
