/*
 * Tests a firmware update of a simulated device that starts in application mode, which must be
 * switched to its bootloader and found again before the image goes over. The fixture gives each
 * test its own data folder. The simulator records the commands and transfers it received, and the
 * tests check them in order.
 */
#include "tests/operations/FirmwareTestSupport.h"

#include <gtest/gtest.h>

using namespace operations_testing;
using devicesim::Simulator;
namespace cmd = devicesim::command;

namespace
{
class FirmwareSwitch : public ::testing::Test
{
protected:
    // The folder for the simulated device and the firmware image, fresh for each test.
    ScopedDataFolder data;
};
} // namespace

TEST_F (FirmwareSwitch, ADeviceInApplicationModeIsSwitchedAndFoundAgainAfterTheWait)
{
    // Away for two seconds and back under another name: found only after the full wait.
    auto options = data.device (2);
    options.rebootDelay = std::chrono::milliseconds (2000);
    options.bootloaderComNumber = 7;
    options.firmware = { 1, 1, 1000, 0x1234 };
    Simulator device (options);

    FirmwareUpdateThread worker;
    const auto image = makeImage (5000);
    EXPECT_EQ (runUpdate (worker, writeImage (data.files() / "firmware.bin", image)),
               std::make_pair (100, std::string ("Complete")));

    const auto transfers = device.firmwareTransfers();
    ASSERT_EQ (transfers.size(), 1u);
    EXPECT_EQ (transfers[0].mode, devicesim::Mode::bootloader);
    EXPECT_TRUE (transfers[0].imageChecksumMatches);
    EXPECT_TRUE (transfers[0].started);
    const auto commands = device.commands();
    // A probe, the switch, then a second probe once the device is back under its bootloader
    // number.
    ASSERT_GE (commands.size(), 3u);
    EXPECT_EQ (commands[0], cmd::probe);
    EXPECT_EQ (commands[1], cmd::enterBootloader);
    EXPECT_EQ (commands[2], cmd::probe);

    // The new firmware reports what the header announced.
    ASSERT_TRUE (device.waitUntil ([&device] { return device.isPlugged(); }, std::chrono::seconds (5)));
    EXPECT_EQ (device.firmware().versionMinor, 3);
    EXPECT_EQ (device.firmware().imageSize, 5000u);
}

TEST_F (FirmwareSwitch, ADeviceThatDoesNotComeBackInItsBootloaderIsLost)
{
    auto options = data.device (1);
    options.rebootDelay = std::chrono::milliseconds (10000);
    Simulator device (options);

    FirmwareUpdateThread worker;
    EXPECT_EQ (runUpdate (worker, writeImage (data.files() / "firmware.bin", makeImage (100))),
               std::make_pair (-1, std::string ("Device lost.  Please try again.")));
    // With the device rebooting for 10 seconds, only the probe and the switch reach it before the
    // update reports it lost.
    EXPECT_EQ (device.commands(), (std::vector<uint16_t> { cmd::probe, cmd::enterBootloader }));
}
