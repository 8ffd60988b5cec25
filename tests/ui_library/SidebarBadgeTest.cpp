#include "ui/SidebarComponent.h"

#include "tests/ui_library/LibraryTestSupport.h"
#include "tests/device/PtyPeer.h"
#include "platform/DataFolder.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

using namespace library_testing;

namespace
{
const juce::juce_wchar firmwareGlyph = 0xf019;

bool showsBadge (SidebarComponent& sidebar)
{
    const auto image = render (*buttonWithGlyph (sidebar, firmwareGlyph));
    int red = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (near (image.getPixelAt (x, y), juce::Colour (0xffff0000), 30))
                ++red;
    return red > 50;
}

// A simulated device on COM1 that the real device monitor finds; the test swaps it for
// another one with other firmware between the monitor's passes.
class SidebarBadge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sidebar.setSize (300, 690);
        sidebar.setBackgroundThread (monitor);
    }

    void TearDown() override
    {
        sidebar.setBackgroundThread (nullptr);
        device.reset();
        monitor.reset();
    }

    // Replaces the device by one reporting this version (none: it does not answer the
    // firmware request) and waits until the monitor holds what the new device reports.
    void plugDevice (std::optional<std::pair<int, int>> version)
    {
        device.reset();
        devicesim::Options options;
        options.dataFolder = platform::dataFolder();
        options.comNumber = 1;
        options.answerFirmwareInfo = version.has_value();
        if (version)
        {
            options.firmware.versionMajor = (std::uint16_t) version->first;
            options.firmware.versionMinor = (std::uint16_t) version->second;
        }
        device = std::make_unique<devicesim::Simulator> (options);
        monitor->refreshFirmwareInfo();

        const bool seen = pumpUntil ([&] {
            if (! monitor->isConnected())
                return false;
            const auto info = monitor->getFirmwareInfo();
            if (! version)
                return ! info.has_value();
            return info && info->versionMajor == version->first && info->versionMinor == version->second;
        }, 10s);
        ASSERT_TRUE (seen) << "the monitor did not take up the device";
    }

    // Whether the button shows the badge as expected after the next tick of the sidebar's
    // timer, which ticks once a second: a tick comes within one period, however busy the
    // machine, so the tick is made here rather than waited for.
    bool turnsOnTheNextTick (bool badge)
    {
        EXPECT_TRUE (sidebar.isTimerRunning());
        EXPECT_EQ (sidebar.getTimerInterval(), 1000);
        sidebar.timerCallback();
        return showsBadge (sidebar) == badge;
    }

    testing_support::TemporaryFolder temporary;
    WorkingDirectory workingDirectory { temporary.file() };
    testing_support::ScopedStartFolder startFolder { temporary.path() };
    device_testing::ScopedDataFolder dataFolder;
    std::shared_ptr<BackgroundThread> monitor = std::make_shared<BackgroundThread>();
    std::unique_ptr<devicesim::Simulator> device;
    SidebarComponent sidebar;
};
} // namespace

TEST_F (SidebarBadge, ShownWhileTheConnectedDeviceHasFirmwareBelowOnePointThree)
{
    struct Case
    {
        std::optional<std::pair<int, int>> version;
        bool badge;
    };
    // Alternating, so that every case changes what the button shows.
    const Case cases[] = {
        { std::pair { 1, 2 }, true },  { std::pair { 1, 3 }, false }, { std::pair { 0, 13 }, true },
        { std::pair { 1, 10 }, false }, { std::pair { 1, 2 }, true },  { std::pair { 2, 0 }, false },
        { std::pair { 0, 0 }, true },  { std::nullopt, false },        { std::pair { 1, 0 }, true },
    };

    EXPECT_FALSE (showsBadge (sidebar));
    for (const auto& c : cases)
    {
        plugDevice (c.version);
        const auto name = c.version ? std::to_string (c.version->first) + "." + std::to_string (c.version->second)
                                    : std::string ("no firmware information");
        EXPECT_TRUE (turnsOnTheNextTick (c.badge)) << name << (c.badge ? " shows no badge" : " shows the badge");
    }

    // Unplugged: the plain glyph at the next tick after the monitor notices.
    ASSERT_TRUE (showsBadge (sidebar));
    device->unplug();
    ASSERT_TRUE (pumpUntil ([&] { return ! monitor->isConnected(); }, 10s));
    EXPECT_TRUE (turnsOnTheNextTick (false));
}
