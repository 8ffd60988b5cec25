// The device monitor finding, losing and choosing simulated devices.
#include "tests/device/MonitorTestSupport.h"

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
    PassWatch passes (data);

    const auto start = Clock::now();
    auto monitor = std::make_shared<BackgroundThread>();
    EXPECT_FALSE (monitor->isConnected());
    EXPECT_FALSE (monitor->getFirmwareInfo().has_value());

    EXPECT_EQ (passes.passesBegunWhen ([&] { return monitor->isConnected(); }), 1) << "not connected in the first pass";
    const double connectedAfter = secondsSince (start);
    // The first pass comes a second after construction: one that came after two passes
    // 1.8 s, which leaves a loaded machine 800 ms for the pass and the look.
    EXPECT_GE (connectedAfter, 0.9);
    EXPECT_LT (connectedAfter, 1.8);
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), info));
    EXPECT_EQ (device.commands(), (std::vector<uint16_t> { DeviceCommand::probe, DeviceCommand::firmwareInfo }));
}

TEST_F (MonitorDeviceTest, UnpluggingDisconnectsAndPluggingInAgainReconnects)
{
    const FirmwareInfo info { 1, 1, 10, 20 };
    devicesim::Simulator device (simulatorOptions (data, 3, info));
    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 3s));

    PassWatch passes (data);
    for (const int comeBackAs : { 3, 6 })
    {
        // Each noticed in the next pass.
        device.unplug();
        int before = passes.passesBegun();
        EXPECT_TRUE (passes.holdsInPass (1, before, [&] { return ! monitor->isConnected(); }));
        EXPECT_FALSE (monitor->getFirmwareInfo().has_value());

        device.plug (comeBackAs);
        before = passes.passesBegun();
        EXPECT_TRUE (passes.holdsInPass (1, before, [&] { return monitor->isConnected(); })) << "COM" << comeBackAs;
        EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), info));
    }
    EXPECT_EQ (device.commandCount (DeviceCommand::probe), 3u);
}

TEST_F (MonitorDeviceTest, OfTwoDevicesTheLowerPortNameWins)
{
    devicesim::Simulator higher (simulatorOptions (data, 12, { 1, 12, 0, 0 }));
    devicesim::Simulator lower (simulatorOptions (data, 3, { 1, 3, 0, 0 }));
    PassWatch passes (data);

    auto monitor = std::make_shared<BackgroundThread>();
    ASSERT_TRUE (waitFor ([&] { return monitor->isConnected(); }, 3s));
    EXPECT_TRUE (sameInfo (monitor->getFirmwareInfo(), { 1, 3, 0, 0 }));
    ASSERT_TRUE (passes.waitForAWholePass());
    EXPECT_TRUE (higher.commands().empty()) << "COM12 is neither probed nor remembered while COM3 is connected";

    // When the chosen one goes, the other is found in the next pass.
    lower.unplug();
    const int before = passes.passesBegun();
    EXPECT_TRUE (passes.holdsInPass (1, before, [&] { return sameInfo (monitor->getFirmwareInfo(), { 1, 12, 0, 0 }); }));
    EXPECT_TRUE (monitor->isConnected());
}

TEST_F (MonitorDeviceTest, AccessorsNeverWaitForAPassThatProbesSilentPorts)
{
    std::vector<std::unique_ptr<ScriptedDevice>> silentPorts;
    for (int com = 1; com <= 3; ++com)
    {
        silentPorts.push_back (std::make_unique<ScriptedDevice> (silent));
        silentPorts.back()->peer().linkAs (data.portsFolder(), "COM" + std::to_string (com));
    }
    const FirmwareInfo expected { 1, 5, 6, 7 };
    // Slow to give its information (well within the time it may take): a connection
    // published before its information would show meanwhile.
    auto options = simulatorOptions (data, 4, expected);
    options.faults = { devicesim::Fault::late (DeviceCommand::firmwareInfo, 500ms) };
    devicesim::Simulator device (options);

    const auto start = Clock::now();
    auto monitor = std::make_shared<BackgroundThread>();

    // As the window's timers do, from another thread than the monitor's: calls one after the
    // other, counted as each comes back.
    std::atomic<int> callsDone { 0 };
    std::atomic<bool> calling { true };
    std::atomic<bool> connectedSeen { false };
    double foundAfter = 0.0; // these three are read once the caller has ended
    bool infoWithConnection = false;
    std::size_t infoRequestsWhenFound = 0;
    std::thread caller ([&]
    {
        while (calling)
        {
            const bool connected = monitor->isConnected();
            const auto info = monitor->getFirmwareInfo();
            ++callsDone;
            if (connected)
            {
                foundAfter = secondsSince (start);
                infoWithConnection = sameInfo (info, expected);
                infoRequestsWhenFound = device.commandCount (DeviceCommand::firmwareInfo);
                connectedSeen = true;
                return;
            }
            std::this_thread::sleep_for (5ms);
        }
    });

    // From the probe of COM2 to the probe of COM3 the pass waits a second for COM2's answer,
    // holding its lock: calls that waited for the pass would not come back meanwhile.
    const auto probed = [&silentPorts] (std::size_t port) { return probesIn (silentPorts[port]->frames()) == 1; };
    const bool secondProbed = waitFor ([&] { return probed (1); }, 10s);
    const int callsBefore = callsDone;
    const bool thirdProbed = waitFor ([&] { return probed (2); }, 10s);
    const int callsDuring = callsDone - callsBefore;
    const bool found = waitFor ([&] { return connectedSeen.load(); }, 20s);
    calling = false;
    caller.join();

    ASSERT_TRUE (secondProbed && thirdProbed) << "the silent ports were not probed";
    EXPECT_GE (callsDuring, 3) << "the accessors waited for the pass";
    ASSERT_TRUE (found) << "the device on COM4 was not found";
    // Three silent ports cost a second each in the first pass; what the pass found is
    // published when it ends, the firmware information with the connection.
    EXPECT_GE (foundAfter, 3.5);
    EXPECT_TRUE (infoWithConnection);
    EXPECT_EQ (infoRequestsWhenFound, 1u);
    for (auto& port : silentPorts)
        EXPECT_EQ (probesIn (port->frames()), 1u);
}
