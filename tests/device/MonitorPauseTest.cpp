// Pausing and destroying the device monitor.
#include "tests/device/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <future>

using namespace device_testing;

namespace
{
class MonitorPauseTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;
};

// Runs the call on a thread of its own; when it has not come back within the time, unplugs
// the device (which ends any pass waiting on it) so that the test fails instead of hanging.
template <typename Call>
auto callUnlessItHangs (Call call, devicesim::Simulator& device, bool& returned)
{
    auto calling = std::async (std::launch::async, std::move (call));
    // The calls return at once; a pass held by the device lasts about 4 s (or, for a
    // reader that waited for the announced payload, hours).
    returned = calling.wait_for (10s) == std::future_status::ready;
    if (! returned)
        device.unplug();
    return calling.get();
}
} // namespace

TEST_F (MonitorPauseTest, APauseTakesEffectWhenThePassEndsAndKeepsEveryPortClosedUntilResume)
{
    // Not a device of ours: its answer to the probe is refused once its head is in.
    devicesim::Simulator other (dribblingDevice (data, 2, DeviceCommand::probe));
    OpenWatch otherOpens (other.ttyPath());
    auto monitor = std::make_shared<BackgroundThread>();

    // Pause while the first pass reads the dribbled answer. Asked for from the window, it
    // must not hold the window until the pass ends.
    ASSERT_TRUE (other.waitUntil ([&] { return other.commandCount (DeviceCommand::probe) == 1; }, 10s));
    bool returned = false;
    const auto [closesAtReturn, pausedAtReturn] = callUnlessItHangs ([&] {
        monitor->pause();
        return std::pair { otherOpens.closes(), monitor->isPaused() };
    }, other, returned);
    ASSERT_TRUE (returned) << "pause waited for the pass";
    EXPECT_EQ (closesAtReturn, 0) << "pause returned only once the pass had let go of the port";
    EXPECT_FALSE (pausedAtReturn) << "paused while the pass still held the port";

    // In effect once the pass has ended and let go of the port.
    ASSERT_TRUE (waitFor ([&] { return monitor->isPaused(); }, 20s));
    EXPECT_EQ (otherOpens.closes(), 1);
    EXPECT_FALSE (monitor->isConnected());

    // A whole pass's time after a device came, it is still untouched.
    const auto passesBefore = monitor->passesEnded();
    devicesim::Simulator device (simulatorOptions (data, 4, { 1, 3, 1, 1 }));
    OpenWatch deviceOpens (device.ttyPath());
    ASSERT_TRUE (waitFor ([&] { return monitor->passesEnded() >= passesBefore + 2; }, 10s));
    EXPECT_EQ (deviceOpens.opens(), 0);
    EXPECT_FALSE (monitor->isConnected());
    EXPECT_TRUE (monitor->isPaused());

    monitor->resume();
    EXPECT_FALSE (monitor->isPaused());
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 10s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 3, 1, 1 }));
    EXPECT_EQ (otherOpens.opens(), 1);
}

TEST_F (MonitorPauseTest, APauseTakesEffectWhenARefreshEndsAndARefreshWaitsForResume)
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
    ASSERT_TRUE (waitFor ([&] { return monitor->isPaused(); }, 10s));
    EXPECT_EQ (deviceOpens.closes(), 1) << "paused while the refresh still held the port";

    // Asked for during the pause, a refresh touches the port only after resume: not in the
    // whole passes that come meanwhile (unpaused, it comes before the next pass).
    monitor->refreshFirmwareInfo();
    const auto passesBefore = monitor->passesEnded();
    ASSERT_TRUE (waitFor ([&] { return monitor->passesEnded() >= passesBefore + 2; }, 10s));
    EXPECT_EQ (deviceOpens.opens(), 1);
    monitor->resume();
    EXPECT_TRUE (waitFor ([&] { return deviceOpens.closes() == 2; }, 10s));
    EXPECT_EQ (device.commandCount (DeviceCommand::firmwareInfo), 3u);
    EXPECT_TRUE (monitor->isConnected());
}

TEST_F (MonitorPauseTest, DestructionNeverWaitsForAPass)
{
    // Destroyed during its sleep, it makes no further pass.
    {
        PassWatch passes (data);
        auto monitor = std::make_shared<BackgroundThread>();
        const int begunBefore = passes.passesBegun();
        monitor.reset();
        EXPECT_EQ (passes.passesBegun(), begunBefore);
    }

    // Destroyed while a pass reads a port's dribbled answer (the window closes then): it
    // returns at once and leaves the pass to end on its own, which probes no further port
    // and then ends the thread.
    devicesim::Simulator slow (dribblingDevice (data, 2, DeviceCommand::probe));
    OpenWatch slowOpens (slow.ttyPath());
    devicesim::Simulator later (simulatorOptions (data, 5));
    OpenWatch laterOpens (later.ttyPath());
    PassWatch passes (data);
    const auto threadsBefore = testing_support::threadIds();
    auto monitor = std::make_shared<BackgroundThread>();
    const auto monitorThreads = testing_support::threadsStartedSince (threadsBefore);
    ASSERT_TRUE (slow.waitUntil ([&] { return slow.commandCount (DeviceCommand::probe) == 1; }, 10s));

    bool returned = false;
    const int closesAtReturn = callUnlessItHangs ([&] {
        monitor.reset();
        return slowOpens.closes();
    }, slow, returned);
    ASSERT_TRUE (returned) << "destruction waited for the pass";
    EXPECT_EQ (closesAtReturn, 0) << "destruction returned only once the pass had let go of the port";

    EXPECT_TRUE (testing_support::waitForThreadsToEnd (monitorThreads, 20s)) << "the pass left to itself never ended";
    EXPECT_EQ (slowOpens.closes(), 1);
    EXPECT_EQ (passes.passesBegun(), 1);
    EXPECT_EQ (laterOpens.opens(), 0) << "the pass went on probing after destruction";
}
