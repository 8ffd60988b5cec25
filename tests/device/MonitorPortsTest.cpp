// The device monitor against ports where no device of ours answers.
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
