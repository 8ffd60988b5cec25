#include "ui/FirmwareDialogs.h"
#include "tests/ui_dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>

using namespace dialog_testing;
using devicesim::Simulator;

namespace
{
class FirmwareDialogs : public ::testing::Test
{
protected:
    // A device in its bootloader that reports version 1.1 and comes back at once with the
    // new firmware after the update.
    devicesim::Options oldFirmwareDevice (int number) const
    {
        auto options = data.device (number, devicesim::Mode::bootloader);
        options.firmware = { 1, 1, 4096, 0xabcdef01 };
        options.rebootDelay = std::chrono::milliseconds (20);
        return options;
    }

    std::shared_ptr<BackgroundThread> connectedMonitor()
    {
        auto monitor = std::make_shared<BackgroundThread>();
        EXPECT_TRUE (waitFor ([&monitor] { return sameVersion (monitor->getFirmwareInfo(), 1, 1); }, 10s));
        return monitor;
    }

    ScopedDataFolder data;
};
} // namespace

TEST (FirmwareText, ShowsVersionChecksumAndWhetherAnUpdateIsNeeded)
{
    const std::pair<std::optional<FirmwareInfo>, std::string> cases[] = {
        { FirmwareInfo { 1, 1, 0, 0 }, "Firmware Update Needed\nVersion: 1.01\nChecksum: 0x00000000" },
        { FirmwareInfo { 0, 9, 0, 1 }, "Firmware Update Needed\nVersion: 0.09\nChecksum: 0x00000001" },
        { FirmwareInfo { 1, 2, 0, 255 }, "Version: 1.02\nChecksum: 0x000000ff" },
        { FirmwareInfo { 1, 3, 0, 0xdeadbeef }, "Version: 1.03\nChecksum: 0xdeadbeef" },
        { FirmwareInfo { 1, 12, 0, 0x10 }, "Version: 1.12\nChecksum: 0x00000010" },
        { FirmwareInfo { 1, 100, 0, 0 }, "Version: 1.100\nChecksum: 0x00000000" },
        { FirmwareInfo { 2, 0, 0, 0xffffffff }, "Version: 2.00\nChecksum: 0xffffffff" },
        { FirmwareInfo { 65535, 65535, 0, 0 }, "Version: 65535.65535\nChecksum: 0x00000000" },
        { std::nullopt, "Error Getting Firmware Info" },
    };
    for (const auto& [info, expected] : cases)
        EXPECT_EQ (describeFirmware (info), expected);
}

TEST_F (FirmwareDialogs, InformationFollowsTheMonitorOnEveryTick)
{
    FirmwareInfoComponent info;
    EXPECT_TRUE (info.isTimerRunning());
    EXPECT_EQ (text (info.getInfoLabel()), "Getting Info...");
    info.timerCallback(); // no monitor yet: nothing changes
    EXPECT_EQ (text (info.getInfoLabel()), "Getting Info...");

    auto monitor = std::make_shared<BackgroundThread>();
    info.setBackgroundThread (monitor);
    info.timerCallback();
    EXPECT_EQ (text (info.getInfoLabel()), "Error Getting Firmware Info");

    Simulator device (oldFirmwareDevice (1));
    ASSERT_TRUE (waitFor ([&monitor] { return monitor->getFirmwareInfo().has_value(); }, 10s));
    info.timerCallback();
    EXPECT_EQ (text (info.getInfoLabel()), "Firmware Update Needed\nVersion: 1.01\nChecksum: 0xabcdef01");
}

TEST_F (FirmwareDialogs, ASuccessfulUpdateLeavesTheMonitorWithTheNewVersion)
{
    Simulator device (oldFirmwareDevice (1));
    auto monitor = connectedMonitor();

    // A path that is not plain ASCII reaches the worker intact.
    const auto folder = data.files() / u8"Mis actualizaci\u00f3nes \u2713";
    std::filesystem::create_directories (folder);
    writeBytes (folder / "firmware.bin", 9000);

    FirmwareInfoComponent info;
    info.setBackgroundThread (monitor);
    FirmwareUpdateComponent update;
    update.setBackgroundThread (monitor);
    update.start (juce::String::fromUTF8 ((folder / "firmware.bin").u8string().c_str()));
    EXPECT_EQ (text (update.getPercentLabel()), "0%");
    EXPECT_EQ (text (update.getStatusLabel()), "Loading...");

    ASSERT_TRUE (tickUntilStatus (update, "Complete"));
    EXPECT_EQ (text (update.getPercentLabel()), "100%");
    for (int tick = 2; tick <= 4; ++tick)
    {
        update.timerCallback();
        EXPECT_TRUE (update.isTimerRunning());
        EXPECT_TRUE (sameVersion (monitor->getFirmwareInfo(), 1, 1)) << "not refreshed before the fifth tick";
    }
    // The ticks come back to back here; in the dialog they take two seconds, in which the
    // device starts its new firmware. Give it that time before the closing tick reads it.
    ASSERT_TRUE (device.waitUntil ([&device] { return device.isPlugged() && device.mode() == devicesim::Mode::application; },
                                   10s));
    // The device is slow to answer now, 600 ms for each of the probe and the request (well
    // within the second each may take): the closing tick only asks the monitor, whose thread
    // reads it. A tick that read the device itself would come back with the new information.
    device.addFault (devicesim::Fault::late (devicesim::command::probe, 600ms));
    device.addFault (devicesim::Fault::late (devicesim::command::firmwareInfo, 600ms));
    update.timerCallback();
    EXPECT_TRUE (sameVersion (monitor->getFirmwareInfo(), 1, 1)) << "the closing tick waited for the device";
    EXPECT_FALSE (update.isTimerRunning());
    EXPECT_EQ (text (update.getStatusLabel()), "Complete");

    // Refreshed right after the closing tick, shown by the information dialog on its next tick.
    ASSERT_TRUE (waitFor ([&monitor] { return sameVersion (monitor->getFirmwareInfo(), 1, 3); }, 20s));
    const auto refreshed = monitor->getFirmwareInfo();
    ASSERT_TRUE (sameVersion (refreshed, 1, 3));
    EXPECT_EQ (refreshed->imageSize, 9000u);
    info.timerCallback();
    EXPECT_EQ (text (info.getInfoLabel()).rfind ("Version: 1.03\n", 0), 0u) << text (info.getInfoLabel());
    EXPECT_TRUE (noticesRemoval (*monitor, device));
}

TEST_F (FirmwareDialogs, AQuitWaitsForTheUpdateToEnd)
{
    writeBytes (data.files() / "firmware.bin", 9000);
    std::filesystem::create_directory (data.files() / "folder.bin");
    std::optional<Simulator> device;
    expectQuitsWaitForTheRun<FirmwareUpdateComponent> (
        [&] (bool runFails) {
            device.reset();
            device.emplace (oldFirmwareDevice (1));
            auto update = std::make_unique<FirmwareUpdateComponent>();
            update->start (juce::String ((data.files() / (runFails ? "folder.bin" : "firmware.bin")).string()));
            return update;
        },
        "firmware update", "Complete", "Invalid firmware file.");
}

TEST_F (FirmwareDialogs, AFolderAsTheImageEndsInOopsAndResumesTheMonitor)
{
    const auto folder = data.files() / "firmware.bin";
    std::filesystem::create_directory (folder);
    auto monitor = std::make_shared<BackgroundThread>();

    FirmwareUpdateComponent update;
    update.setBackgroundThread (monitor);
    update.start (juce::String (folder.string()));
    ASSERT_TRUE (tickUntilStatus (update, "Invalid firmware file."));
    EXPECT_EQ (text (update.getPercentLabel()), "Oops!");
    EXPECT_FALSE (update.isTimerRunning());

    Simulator device (oldFirmwareDevice (2));
    EXPECT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 10s));
}

TEST_F (FirmwareDialogs, ClosedBeforeItClosesItselfTheMonitorRefreshesAndResumesAfterTheRestOfItsTime)
{
    writeBytes (data.files() / "firmware.bin", 100);
    for (const bool completionShown : { false, true })
    {
        // A device that takes its time to start the new firmware, as a real one does.
        auto options = oldFirmwareDevice (1);
        options.rebootDelay = devicesim::Options().rebootDelay;
        Simulator device (options);
        auto monitor = connectedMonitor();

        auto update = std::make_unique<FirmwareUpdateComponent>();
        update->setBackgroundThread (monitor);
        update->start (juce::String ((data.files() / "firmware.bin").string()));
        if (completionShown)
        {
            ASSERT_TRUE (tickUntilStatus (*update, "Complete")); // the first of five "Complete" ticks
        }
        const auto closing = std::chrono::steady_clock::now();
        update.reset();
        const auto closeTook = millisecondsSince (closing);
        // The destructor waited for the run, which succeeded, and nothing more: one that read
        // the device would leave the monitor with the new information, one that waited out
        // the rest of the dialog's time (2 s after the completion was shown) would freeze
        // every window for it. 1.5 s is far above what closing takes on a loaded machine.
        EXPECT_EQ (device.firmwareTransfers().size(), 1u) << completionShown;
        EXPECT_TRUE (sameVersion (monitor->getFirmwareInfo(), 1, 1)) << completionShown << ": the message thread waited for the device";
        if (completionShown)
        {
            EXPECT_LT (closeTook, 1500) << "the message thread waited out the dialog's time";
        }

        // The device gets the rest of the dialog's time to start its new firmware before
        // the monitor reads it (timed from before the close, which the rest follows); then
        // the monitor runs again.
        const int remaining = completionShown ? 2000 : 2500;
        ASSERT_TRUE (pumpUntil ([&monitor] { return sameVersion (monitor->getFirmwareInfo(), 1, 3); }, 20s)) << completionShown;
        EXPECT_GE (millisecondsSince (closing), remaining) << completionShown;
        EXPECT_TRUE (noticesRemoval (*monitor, device)) << completionShown;
    }
}

TEST_F (FirmwareDialogs, UpdateWhileThePassReadsADribbledReplyNeverHoldsTheWindow)
{
    // A device (or a broken adapter) that answers the firmware information request with a
    // reply announcing 65,535 bytes and dribbles it, 600 ms a byte: the monitor's first pass
    // holds its port until the reply's head is in, about 4 s. Update is clicked meanwhile.
    auto options = oldFirmwareDevice (1);
    options.faults = { devicesim::Fault::payloadSize (devicesim::command::firmwareInfo, 65535).paced (600ms) };
    Simulator device (options);
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (device.waitUntil ([&device] { return device.commandCount (devicesim::command::firmwareInfo) == 1; }, 10s));
    writeBytes (data.files() / "firmware.bin", 100);

    // A 10 ms timer on the message thread, counting its ticks.
    struct TickCounter : juce::Timer
    {
        int ticks = 0;
        void timerCallback() override { ++ticks; }
    } meter;
    meter.startTimer (10);

    // Were the message thread to wait for the pass, it would come back only once it ended
    // (or, reading the announced payload, hours later: then the device goes after 20 s).
    std::atomic<bool> started { false };
    std::thread watchdog ([&] {
        if (! waitFor ([&started] { return started.load(); }, 20s))
            device.unplug();
    });
    FirmwareUpdateComponent update;
    update.setBackgroundThread (monitor);
    const int ticksBefore = meter.ticks;
    update.start (juce::String ((data.files() / "firmware.bin").string()));
    started = true;
    watchdog.join();
    const bool passEnded = pumpUntil ([&monitor] { return monitor->isPaused(); }, 30s);
    const int ticksWhileThePassHeld = meter.ticks - ticksBefore;
    meter.stopTimer();
    ASSERT_TRUE (passEnded) << "the pass never ended, or the update ran before it ended: " << text (update.getStatusLabel());
    EXPECT_GE (ticksWhileThePassHeld, 3) << "the message thread waited for the monitor's pass";
    EXPECT_TRUE (monitor->isConnected());
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value()) << "the dribbled reply was taken";

    // The update had the port to itself once the pass had let go of it.
    ASSERT_TRUE (tickUntilStatus (update, "Complete"));
    EXPECT_EQ (device.firmwareTransfers().size(), 1u);
}

TEST_F (FirmwareDialogs, AnEndWhileTheUpdateWaitsForThePassStartsNothing)
{
    // The update waits for the monitor's pass that reads a dribbled reply (about 4 s): a quit
    // waits for it as for a run, and an end that cannot wait (the display gone) neither
    // waits for the pass nor starts the update afterwards; the standard error says so.
    auto options = oldFirmwareDevice (1);
    options.faults = { devicesim::Fault::payloadSize (devicesim::command::firmwareInfo, 65535).paced (600ms) };
    Simulator device (options);
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (device.waitUntil ([&device] { return device.commandCount (devicesim::command::firmwareInfo) == 1; }, 10s));
    writeBytes (data.files() / "firmware.bin", 100);

    FirmwareUpdateComponent update;
    update.setBackgroundThread (monitor);
    update.start (juce::String ((data.files() / "firmware.bin").string()));
    ASSERT_FALSE (monitor->isPaused()) << "the pass ended before the end came: no pending run to look at";
    EXPECT_TRUE (update.isRunGoingOn());
    int quits = 0;
    quitWhenNoTransferRuns (QuitRequest::fromTheSystem, [&quits] { ++quits; });
    EXPECT_EQ (quits, 0) << "a quit did not wait for the update waiting to start";

    ::testing::internal::CaptureStderr();
    waitForTransfersToEnd();
    const bool passHeld = ! monitor->isPaused();
    EXPECT_EQ (::testing::internal::GetCapturedStderr(), "Kolvex: the firmware update did not start.\n");
    EXPECT_TRUE (passHeld) << "the end waited for the monitor's pass";
    EXPECT_FALSE (update.isRunGoingOn());
    EXPECT_EQ (quits, 0);

    // Once the pass has let go of the port, ticks come and go: the update stays unstarted.
    ASSERT_TRUE (pumpUntil ([&monitor] { return monitor->isPaused(); }, 30s));
    struct TickCounter : juce::Timer
    {
        int ticks = 0;
        void timerCallback() override { ++ticks; }
    } meter;
    meter.startTimer (200);
    ASSERT_TRUE (pumpUntil ([&meter] { return meter.ticks >= 5; }, 30s)); // two of the dialog's ticks
    meter.stopTimer();
    EXPECT_EQ (device.commandCount (devicesim::command::firmwareHeader), 0u);
    EXPECT_TRUE (device.firmwareTransfers().empty());
}

TEST_F (FirmwareDialogs, LayoutFollowsTheSize)
{
    FirmwareInfoComponent info;
    FirmwareUpdateComponent update;
    for (const auto& [w, h] : { std::pair { 600, 200 }, std::pair { 800, 400 } })
    {
        info.setSize (w, h);
        update.setSize (w, h);
        EXPECT_EQ (info.getUpdateButton().getBounds(), juce::Rectangle<int> (w - 115, h - 50, 105, 40));
        EXPECT_EQ (info.getInfoLabel().getBounds(), juce::Rectangle<int> (10, 70, w - 20, h - 80));
        EXPECT_EQ (update.getPercentLabel().getBounds(), juce::Rectangle<int> (10, 50, w - 20, 80));
        EXPECT_EQ (update.getStatusLabel().getBounds(), juce::Rectangle<int> (10, 120, w - 20, 70));
    }
}
