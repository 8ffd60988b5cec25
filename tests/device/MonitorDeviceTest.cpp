// The device monitor finding, losing and choosing simulated devices.
#include "device/MonitorTestSupport.h"

#include <gtest/gtest.h>

using namespace device_testing;

namespace
{
class MonitorDeviceTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;
};
} // namespace

TEST_F (MonitorDeviceTest, ADevicePresentAtStartIsConnectedAfterTheFirstPass)
{
    const FirmwareInfo info { 1, 2, 4096, 0x89ABCDEF };
    devicesim::Simulator device (simulatorOptions (data, 3, info));

    const auto start = Clock::now();
    auto monitor = std::make_shared<BackgroundThread>();
    EXPECT_FALSE (monitor->isConnected());
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());

    ASSERT_TRUE (waitUntil ([&] { return monitor->isConnected(); }, 3s));
    EXPECT_GE (secondsSince (start), 0.9) << "the first pass comes a second after construction";
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), info));
    EXPECT_EQ (device.commands(), (std::vector<uint16_t> { DeviceCommand::probe, DeviceCommand::firmwareInfo }));
}

TEST_F (MonitorDeviceTest, UnpluggingDisconnectsAndPluggingInAgainReconnects)
{
    const FirmwareInfo info { 1, 1, 10, 20 };
    devicesim::Simulator device (simulatorOptions (data, 3, info));
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitUntil ([&] { return monitor->isConnected(); }, 3s));

    for (const int comeBackAs : { 3, 6 })
    {
        device.unplug();
        ASSERT_TRUE (waitUntil ([&] { return ! monitor->isConnected(); }, 2500ms));
        EXPECT_FALSE (monitor->getFirmwareInfo().has_value());

        device.plug (comeBackAs);
        ASSERT_TRUE (waitUntil ([&] { return monitor->isConnected(); }, 2500ms)) << "COM" << comeBackAs;
        EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), info));
    }
    EXPECT_EQ (device.commandCount (DeviceCommand::probe), 3u);
}

TEST_F (MonitorDeviceTest, OfTwoDevicesTheLowerPortNameWins)
{
    devicesim::Simulator higher (simulatorOptions (data, 12, { 1, 12, 0, 0 }));
    devicesim::Simulator lower (simulatorOptions (data, 3, { 1, 3, 0, 0 }));

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitUntil ([&] { return monitor->isConnected(); }, 3s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 3, 0, 0 }));
    std::this_thread::sleep_for (1200ms);
    EXPECT_TRUE (higher.commands().empty()) << "COM12 is neither probed nor remembered while COM3 is connected";

    // When the chosen one goes, the other is found.
    lower.unplug();
    ASSERT_TRUE (waitUntil ([&] { return sameInfo (monitor->getFirmwareInfo(), { 1, 12, 0, 0 }); }, 2500ms));
    EXPECT_TRUE (monitor->isConnected());
}
