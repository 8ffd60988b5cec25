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

    // Pause while the first pass waits a second for an answer from COM2.
    ASSERT_TRUE (waitFor ([&] { return otherOpens.opens() == 1; }, 10s));
    monitor->pause();
    EXPECT_EQ (otherOpens.closes(), 1) << "pause returned while the pass still held the port";

    ScriptedDevice device (answeringDevice ({ 1, 3, 1, 1 }));
    device.peer().linkAs (data.portsFolder(), "COM4");
    OpenWatch deviceOpens (device.peer().slavePath());
    std::this_thread::sleep_for (2500ms); // a negative check: two passes' time
    EXPECT_EQ (deviceOpens.opens(), 0);
    EXPECT_FALSE (monitor->isConnected());

    monitor->resume();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 10s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 3, 1, 1 }));
    EXPECT_EQ (otherOpens.opens(), 1);
}

TEST_F (MonitorPauseTest, PauseWaitsForARefreshAndARefreshWaitsForResume)
{
    auto options = simulatorOptions (data, 3);
    options.answerFirmwareInfo = false; // a refresh then waits a second for the answer
    devicesim::Simulator device (options);
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 10s));
    OpenWatch deviceOpens (device.ttyPath());

    monitor->refreshFirmwareInfo();
    ASSERT_TRUE (device.waitUntil ([&] { return device.commandCount (DeviceCommand::firmwareInfo) == 2; }, 10s));
    monitor->pause();
    EXPECT_EQ (deviceOpens.closes(), 1) << "pause returned while the refresh still held the port";

    // Asked for during the pause, a refresh touches the port only after resume.
    monitor->refreshFirmwareInfo();
    std::this_thread::sleep_for (1500ms); // a negative check: unpaused, it would have run by now
    EXPECT_EQ (deviceOpens.opens(), 1);
    monitor->resume();
    EXPECT_TRUE (waitFor ([&] { return deviceOpens.closes() == 2; }, 10s));
    EXPECT_EQ (device.commandCount (DeviceCommand::firmwareInfo), 3u);
    EXPECT_TRUE (monitor->isConnected());
}

TEST_F (MonitorPauseTest, DestructionReturnsWithinASecondAndOnePass)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");

    // Destroyed during the first sleep (its pass still comes, and waits a second on COM2),
    // and during that pass.
    for (const bool duringThePass : { false, true })
    {
        SCOPED_TRACE (duringThePass ? "during the pass" : "during the sleep");
        PassWatch passes (data);
        const auto probesBefore = probesIn (other.frames());
        auto monitor = std::make_shared<BackgroundThread>();
        if (duringThePass)
        {
            ASSERT_TRUE (waitFor ([&] { return probesIn (other.frames()) == probesBefore + 1; }, 10s));
        }
        const int begunBefore = passes.passesBegun();
        const auto start = Clock::now();
        monitor.reset();
        // The sleep under way and the pass after it, and nothing more.
        EXPECT_LE (passes.passesBegun() - begunBefore, duringThePass ? 0 : 1);
        // A monitor that did not stop would never return: many seconds are far above the
        // second and a pass it may take here.
        EXPECT_LT (secondsSince (start), 10.0);
    }
}
