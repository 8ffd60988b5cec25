// The device monitor against ports where no device of ours answers.
#include "tests/device/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <future>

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
    PassWatch passes (data);

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return otherOpens.closes() >= 1; }, 10s));
    EXPECT_FALSE (monitor->isConnected());

    // The device arrives on a new port and is found in the next pass; COM2 is left alone.
    ScriptedDevice device (answeringDevice ({ 1, 2, 1000, 0xABCD }));
    device.peer().linkAs (data.portsFolder(), "COM5");
    int before = passes.passesBegun();
    EXPECT_TRUE (passes.holdsInPass (1, before, [&] { return monitor->isConnected(); }));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 2, 1000, 0xABCD }));
    ASSERT_TRUE (passes.waitForAWholePass());
    EXPECT_EQ (otherOpens.opens(), 1);
    EXPECT_EQ (probesIn (other.frames()), 1u);
    EXPECT_EQ (probesIn (device.frames()), 1u) << "a connected device is not probed again";

    // After the device's removal (noticed in the next pass) every port counts as new again:
    // COM2 gets its second probe in the pass after that.
    std::filesystem::remove (data.portsFolder() / "COM5");
    before = passes.passesBegun();
    EXPECT_TRUE (passes.holdsInPass (1, before, [&] { return ! monitor->isConnected(); }));
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());
    EXPECT_TRUE (passes.holdsInPass (2, before, [&] { return probesIn (other.frames()) == 2; }));
    ASSERT_TRUE (passes.waitForAWholePass());
    EXPECT_EQ (probesIn (other.frames()), 2u);
}

TEST_F (MonitorPortsTest, RefreshWithoutADeviceTouchesNoPort)
{
    ScriptedDevice other (silent);
    other.peer().linkAs (data.portsFolder(), "COM2");
    OpenWatch otherOpens (other.peer().slavePath());
    PassWatch passes (data);

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return otherOpens.closes() == 1; }, 10s));
    monitor->refreshFirmwareInfo();
    ASSERT_TRUE (passes.waitForAWholePass()); // the refresh comes before the next pass
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());
    EXPECT_EQ (otherOpens.opens(), 1);
    EXPECT_EQ (probesIn (other.frames()), 1u);
}

TEST_F (MonitorPortsTest, AChatteringSerialDeviceDoesNotHideTheDeviceOnALaterPort)
{
    ChatteringLine gps;
    gps.peer().linkAs (data.portsFolder(), "COM1");
    devicesim::Simulator device (simulatorOptions (data, 3, { 1, 4, 77, 0x1234 }));

    {
        SerialPort port ("COM1");
        ASSERT_EQ (port.open(), DeviceResult::ok);
        auto probing = std::async (std::launch::async, [&port] {
            const auto start = Clock::now();
            uint16_t response = 0;
            const int result = probeDevice (port, response);
            return std::pair { result, secondsSince (start) };
        });
        const bool returned = probing.wait_for (5s) == std::future_status::ready;
        if (! returned)
            gps.stop(); // lets the probe end, so the test fails instead of hanging
        const auto [result, seconds] = probing.get();
        ASSERT_TRUE (returned) << "the probe of a chattering port never ended";
        EXPECT_EQ (result, DeviceResult::timeout);
        // The search for the reply gets a second: one that waited for the line to pause
        // would go on for as long as it talks (until the watchdog stops it after 5 s), and
        // one given twice the second passes 1.8 s, which leaves a loaded machine 800 ms.
        EXPECT_GE (seconds, 0.95);
        EXPECT_LT (seconds, 1.8);
    }

    auto monitor = std::make_shared<BackgroundThread>();
    // COM1 costs the first pass about a second.
    auto found = std::async (std::launch::async, [&monitor] {
        return waitFor ([&monitor] { return monitor->isConnected(); }, 15s);
    });
    const bool answered = found.wait_for (20s) == std::future_status::ready;
    if (! answered)
        gps.stop();
    EXPECT_TRUE (answered && found.get()) << "the device on COM3 was not found while COM1 talked";
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 4, 77, 0x1234 }));
    EXPECT_EQ (device.commandCount (DeviceCommand::probe), 1u);
}
