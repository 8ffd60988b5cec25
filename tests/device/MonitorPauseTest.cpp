// Pausing and destroying the device monitor.
#include "tests/device/MonitorTestSupport.h"

#include <gtest/gtest.h>

using namespace device_testing;

namespace
{
class MonitorPauseTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;
};
} // namespace

TEST_F (MonitorPauseTest, PauseWaitsForThePassAndKeepsEveryPortClosedUntilResume)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");
    OpenWatch otherOpens (other.peer().slavePath());

    auto monitor = std::make_shared<BackgroundThread>();

    // Pause while the first pass waits for an answer from COM2.
    ASSERT_TRUE (waitFor ([&] { return otherOpens.opens() == 1; }, 3s));
    const auto pauseCalled = Clock::now();
    monitor->pause();
    EXPECT_EQ (otherOpens.closes(), 1) << "pause returned while the pass still held the port";
    EXPECT_GT (secondsSince (pauseCalled), 0.3);

    ScriptedDevice device (answeringDevice ({ 1, 3, 1, 1 }));
    device.peer().linkAs (data.portsFolder(), "COM4");
    OpenWatch deviceOpens (device.peer().slavePath());
    std::this_thread::sleep_for (2500ms); // a negative check: two passes' time
    EXPECT_EQ (deviceOpens.opens(), 0);
    EXPECT_FALSE (monitor->isConnected());

    monitor->resume();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 3s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 3, 1, 1 }));
    EXPECT_EQ (otherOpens.opens(), 1);
}

TEST_F (MonitorPauseTest, PauseWaitsForARefreshAndARefreshWaitsForResume)
{
    auto options = simulatorOptions (data, 3);
    options.answerFirmwareInfo = false; // a refresh then waits a second for the answer
    devicesim::Simulator device (options);
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 3s));
    OpenWatch deviceOpens (device.ttyPath());

    monitor->refreshFirmwareInfo();
    ASSERT_TRUE (device.waitUntil ([&] { return device.commandCount (DeviceCommand::firmwareInfo) == 2; }, 3s));
    const auto pauseCalled = Clock::now();
    monitor->pause();
    EXPECT_EQ (deviceOpens.closes(), 1) << "pause returned while the refresh still held the port";
    EXPECT_GT (secondsSince (pauseCalled), 0.3);

    // Asked for during the pause, a refresh touches the port only after resume.
    monitor->refreshFirmwareInfo();
    std::this_thread::sleep_for (1500ms); // a negative check: unpaused, it would have run by now
    EXPECT_EQ (deviceOpens.opens(), 1);
    monitor->resume();
    EXPECT_TRUE (waitFor ([&] { return deviceOpens.closes() == 2; }, 4s));
    EXPECT_EQ (device.commandCount (DeviceCommand::firmwareInfo), 3u);
    EXPECT_TRUE (monitor->isConnected());
}

TEST_F (MonitorPauseTest, DestructionReturnsWithinASecondAndOnePass)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");

    for (const auto lifetime : { 100ms, 1500ms })
    {
        auto monitor = std::make_shared<BackgroundThread>();
        std::this_thread::sleep_for (lifetime);
        const auto start = Clock::now();
        monitor.reset();
        // Up to the rest of the sleep, plus a pass that may wait one second on COM2.
        EXPECT_LT (secondsSince (start), 2.6) << lifetime.count();
    }
}
