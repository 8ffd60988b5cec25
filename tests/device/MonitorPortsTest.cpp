// The device monitor against ports where no device of ours answers, and its pause.
#include "device/MonitorTestSupport.h"

#include <gtest/gtest.h>

using namespace device_testing;

namespace
{
class MonitorPortsTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;
};

// Every probe a silent serial device receives (it keeps them; it never answers).
std::optional<Bytes> silent (const Frame&, std::size_t)
{
    return std::nullopt;
}
} // namespace

TEST_F (MonitorPortsTest, AnotherSerialDeviceIsProbedOnceWhileItStays)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");
    OpenWatch otherOpens (other.peer().slavePath());

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitUntil ([&] { return otherOpens.closes() >= 1; }, 4s));
    EXPECT_FALSE (monitor->isConnected());

    // The device arrives on a new port and is found in the next pass; COM2 is left alone.
    ScriptedDevice device (answeringDevice ({ 1, 2, 1000, 0xABCD }));
    device.peer().linkAs (data.portsFolder(), "COM5");
    ASSERT_TRUE (waitUntil ([&] { return monitor->isConnected(); }, 3s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 2, 1000, 0xABCD }));
    std::this_thread::sleep_for (1200ms); // one more pass
    EXPECT_EQ (otherOpens.opens(), 1);
    EXPECT_EQ (probesIn (other.frames()), 1u);
    EXPECT_EQ (probesIn (device.frames()), 1u) << "a connected device is not probed again";

    // After the device's removal every port counts as new again: COM2 gets its second probe.
    std::filesystem::remove (data.portsFolder() / "COM5");
    ASSERT_TRUE (waitUntil ([&] { return ! monitor->isConnected(); }, 3s));
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());
    ASSERT_TRUE (waitUntil ([&] { return probesIn (other.frames()) == 2; }, 4s));
    std::this_thread::sleep_for (1200ms);
    EXPECT_EQ (probesIn (other.frames()), 2u);
}

TEST_F (MonitorPortsTest, PauseWaitsForThePassAndKeepsEveryPortClosedUntilResume)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");
    OpenWatch otherOpens (other.peer().slavePath());

    auto monitor = std::make_shared<BackgroundThread>();

    // Pause while the first pass waits for an answer from COM2.
    ASSERT_TRUE (waitUntil ([&] { return otherOpens.opens() == 1; }, 3s));
    const auto pauseCalled = Clock::now();
    monitor->pause();
    EXPECT_EQ (otherOpens.closes(), 1) << "pause returned while the pass still held the port";
    EXPECT_GT (secondsSince (pauseCalled), 0.3);

    ScriptedDevice device (answeringDevice ({ 1, 3, 1, 1 }));
    device.peer().linkAs (data.portsFolder(), "COM4");
    OpenWatch deviceOpens (device.peer().slavePath());
    std::this_thread::sleep_for (2500ms);
    EXPECT_EQ (deviceOpens.opens(), 0);
    EXPECT_FALSE (monitor->isConnected());

    monitor->resume();
    ASSERT_TRUE (waitUntil ([&] { return monitor->isConnected(); }, 3s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 3, 1, 1 }));
    EXPECT_EQ (otherOpens.opens(), 1);
}

TEST_F (MonitorPortsTest, RefreshWithoutADeviceTouchesNoPort)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");
    OpenWatch otherOpens (other.peer().slavePath());

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitUntil ([&] { return otherOpens.closes() == 1; }, 4s));
    monitor->refreshFirmwareInfo();
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());
    EXPECT_EQ (otherOpens.opens(), 1);
    EXPECT_EQ (probesIn (other.frames()), 1u);
}

TEST_F (MonitorPortsTest, DestructionReturnsWithinASecondAndOnePass)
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
