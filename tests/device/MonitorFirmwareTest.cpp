// The firmware information the device monitor keeps.
#include "tests/device/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <future>

using namespace device_testing;

namespace
{
class MonitorFirmwareTest : public ::testing::Test
{
protected:
    ScopedDataFolder data;
};
} // namespace

TEST_F (MonitorFirmwareTest, ADeviceThatKeepsItsInformationIsConnectedWithoutIt)
{
    auto options = simulatorOptions (data, 4);
    options.answerFirmwareInfo = false;
    devicesim::Simulator device (options);

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 10s));
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());

    monitor->refreshFirmwareInfo();
    ASSERT_TRUE (device.waitUntil ([&] { return device.commandCount (DeviceCommand::firmwareInfo) == 2; }, 10s));
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());
    EXPECT_TRUE (monitor->isConnected());
    EXPECT_EQ (device.commandCount (DeviceCommand::probe), 2u);
}

TEST_F (MonitorFirmwareTest, ARefreshWhoseReadFailsLeavesNoInformation)
{
    // The old information is not kept when the device no longer gives it: whatever the
    // firmware is now, it is not what was read before.
    const std::vector<std::pair<const char*, devicesim::Fault>> failures {
        { "no reply", devicesim::Fault::noReply (DeviceCommand::firmwareInfo) },
        { "a corrupt reply", devicesim::Fault::corruptChecksum (DeviceCommand::firmwareInfo) },
    };
    for (const auto& [name, fault] : failures)
    {
        SCOPED_TRACE (name);
        devicesim::Simulator device (simulatorOptions (data, 3, { 1, 2, 64, 0xFEEDBEEF }));
        auto monitor = std::make_shared<BackgroundThread>();
        ASSERT_TRUE (waitFor ([&] { return sameInfo (monitor->getFirmwareInfo(), { 1, 2, 64, 0xFEEDBEEF }); }, 10s));

        device.addFault (fault);
        monitor->refreshFirmwareInfo();
        ASSERT_TRUE (device.waitUntil ([&] { return device.commandCount (DeviceCommand::firmwareInfo) == 2; }, 10s));
        EXPECT_TRUE (waitFor ([&] { return ! monitor->getFirmwareInfo().has_value(); }, 10s))
            << "the information from before the refresh is still published";
        EXPECT_TRUE (monitor->isConnected());
    }
}

TEST_F (MonitorFirmwareTest, ADeviceInItsBootloaderCountsAsConnected)
{
    auto options = simulatorOptions (data, 2, { 1, 0, 0, 0 });
    options.mode = devicesim::Mode::bootloader;
    devicesim::Simulator device (options);

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 10s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 0, 0, 0 }));
}

TEST_F (MonitorFirmwareTest, RefreshReadsTheNewFirmwareAfterAnUpdateDuringAPause)
{
    devicesim::Simulator device (simulatorOptions (data, 3, { 1, 1, 4, 0x0BADF00D }));
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 10s));

    // What an update does while the monitor is paused: it has the port to itself.
    monitor->pause();
    const std::vector<uint8_t> image (10000, 0x42);
    const FirmwareInfo header { 1, 3, static_cast<uint32_t> (image.size()), crc32 (image) };
    {
        SerialPort port ("COM3");
        ASSERT_EQ (port.open(), DeviceResult::ok);
        ASSERT_EQ (enterBootloader (port), DeviceResult::ok);
    }
    ASSERT_TRUE (device.waitUntil ([&] { return ! device.isPlugged(); }, 10s));
    ASSERT_TRUE (device.waitUntil ([&] { return device.isPlugged(); }, 10s));
    ASSERT_EQ (device.mode(), devicesim::Mode::bootloader);
    {
        SerialPort port ("COM3");
        ASSERT_EQ (port.open(), DeviceResult::ok);
        ASSERT_EQ (startFirmwareTransfer (port, header), DeviceResult::ok);
        ASSERT_EQ (sendFirmwareBlock (port, 0, std::vector<uint8_t> (image.begin(), image.begin() + 8192)), DeviceResult::ok);
        ASSERT_EQ (sendFirmwareBlock (port, 8192, std::vector<uint8_t> (image.begin() + 8192, image.end())), DeviceResult::ok);
        ASSERT_EQ (confirmFirmwareTransfer (port), DeviceResult::ok);
        ASSERT_EQ (startNewFirmware (port), DeviceResult::ok);
    }
    ASSERT_TRUE (device.waitUntil ([&] { return ! device.isPlugged(); }, 10s));
    ASSERT_TRUE (device.waitUntil ([&] { return device.isPlugged(); }, 10s));
    ASSERT_EQ (device.mode(), devicesim::Mode::application);
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 1, 4, 0x0BADF00D })) << "nothing changed it during the pause";

    // The monitor's thread reads the device, and not before it is resumed: the request
    // comes back before that (a request that waited for the resume would wait for ever,
    // since only this thread resumes).
    auto asking = std::async (std::launch::async, [&monitor] { monitor->refreshFirmwareInfo(); });
    const bool returned = asking.wait_for (10s) == std::future_status::ready;
    if (! returned)
        monitor->resume(); // lets it end, so that the test fails instead of hanging
    asking.get();
    ASSERT_TRUE (returned) << "asking for a refresh waited for the resume";
    // Unpaused, it comes before the next pass: not in the whole passes that come meanwhile.
    const auto passesBefore = monitor->passesEnded();
    ASSERT_TRUE (waitFor ([&] { return monitor->passesEnded() >= passesBefore + 2; }, 10s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 1, 4, 0x0BADF00D }));
    EXPECT_EQ (device.commandCount (DeviceCommand::firmwareInfo), 1u) << "the port was read during the pause";

    monitor->resume();
    ASSERT_TRUE (waitFor ([&] { return sameInfo (monitor->getFirmwareInfo(), header); }, 10s));
    EXPECT_TRUE (monitor->isConnected());
    EXPECT_EQ (device.commandCount (DeviceCommand::firmwareInfo), 2u);
}
