#pragma once

#include "device/BackgroundThread.h"
#include "tests/device/PtyPeer.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <functional>

#include <gtest/gtest.h>

namespace device_testing
{
// A device of our own kind, scripted: answers the probe with the given mode and, when
// asked to, the firmware information request.
inline ScriptedDevice::Script answeringDevice (FirmwareInfo info, bool answersInfo = true,
                                               uint16_t mode = DeviceResponse::applicationMode)
{
    return [=] (const Frame& frame, std::size_t) -> std::optional<Bytes>
    {
        if (frame.code == DeviceCommand::probe)
            return statusBytes (mode);
        if (frame.code == DeviceCommand::firmwareInfo && answersInfo)
        {
            Bytes payload (508, 0);
            const Bytes head { static_cast<uint8_t> (info.versionMajor), static_cast<uint8_t> (info.versionMajor >> 8),
                               static_cast<uint8_t> (info.versionMinor), static_cast<uint8_t> (info.versionMinor >> 8),
                               static_cast<uint8_t> (info.imageSize), static_cast<uint8_t> (info.imageSize >> 8),
                               static_cast<uint8_t> (info.imageSize >> 16), static_cast<uint8_t> (info.imageSize >> 24),
                               static_cast<uint8_t> (info.checksum), static_cast<uint8_t> (info.checksum >> 8),
                               static_cast<uint8_t> (info.checksum >> 16), static_cast<uint8_t> (info.checksum >> 24) };
            std::copy (head.begin(), head.end(), payload.begin());
            return frameBytes (DeviceResponse::ack, payload);
        }
        return std::nullopt;
    };
}

// A serial device of another kind: it keeps every frame and never answers.
inline std::optional<Bytes> silent (const Frame&, std::size_t)
{
    return std::nullopt;
}

inline bool sameInfo (const std::optional<FirmwareInfo>& a, const FirmwareInfo& b)
{
    return a && a->versionMajor == b.versionMajor && a->versionMinor == b.versionMinor
           && a->imageSize == b.imageSize && a->checksum == b.checksum;
}

inline bool contains (const std::vector<std::string>& names, const std::string& name)
{
    return std::find (names.begin(), names.end(), name) != names.end();
}

inline std::size_t probesIn (const std::vector<Frame>& frames)
{
    return static_cast<std::size_t> (std::count_if (frames.begin(), frames.end(),
                                                    [] (const Frame& f) { return f.code == DeviceCommand::probe; }));
}

// Options for a simulated device on ports/COM<com> of the test's data folder.
inline devicesim::Options simulatorOptions (const ScopedDataFolder& data, int com, FirmwareInfo info = { 1, 3, 0, 0 })
{
    devicesim::Options options;
    options.dataFolder = data.dataFolder();
    options.comNumber = com;
    options.firmware = { info.versionMajor, info.versionMinor, info.imageSize, info.checksum };
    options.rebootDelay = std::chrono::milliseconds (300);
    return options;
}

// A device that answers the command with a reply announcing 65,535 payload bytes and
// dribbles it, 600 ms a byte (as a broken USB adapter did): the reader refuses it once its
// head is in, which takes about 4 s. Meanwhile the monitor's pass holds the port.
inline devicesim::Options dribblingDevice (const ScopedDataFolder& data, int com, uint16_t command)
{
    auto options = simulatorOptions (data, com);
    options.faults = { devicesim::Fault::payloadSize (command, 65535).paced (600ms) };
    return options;
}

// Counts the device monitor's passes: each begins by listing the ports, which opens the
// ports folder once. Nothing else in a monitor test lists that folder.
class PassWatch
{
public:
    explicit PassWatch (const ScopedDataFolder& data) : listings (data.portsFolder().string()) {}

    // Waits until a whole pass has run after the call: one that began later and has ended,
    // as the one after it has begun.
    bool waitForAWholePass (std::chrono::milliseconds timeout = 10s)
    {
        const int before = listings.opens();
        return waitFor ([this, before] { return listings.opens() >= before + 2; }, timeout);
    }

    // The passes begun since the watch was made.
    int passesBegun() { return listings.opens(); }

    // How many passes had begun since the watch was made when the condition first held
    // (looked at every few milliseconds, far more often than passes come); -1 when it did
    // not hold within the time. Tells in which pass the monitor did something.
    int passesBegunWhen (const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
    {
        if (! waitFor (condition, timeout))
            return -1;
        return listings.opens();
    }

    // Whether the condition came to hold in the pass that first looked at the ports after a
    // change (next = 1), or in the one after it (next = 2), with `before` from passesBegun()
    // right after the change was made: every pass begun since lists the ports after it. One
    // begun before may still list them after it (its listing follows the folder's opening):
    // it may be the first to look. Read before the change, a pass begun while the change was
    // still being made (a simulator unplugging on a busy machine) would count without
    // having seen it.
    ::testing::AssertionResult holdsInPass (int next, int before, const std::function<bool()>& condition,
                                            std::chrono::milliseconds timeout = 10s)
    {
        const int begun = passesBegunWhen (condition, timeout);
        if (begun < 0)
            return ::testing::AssertionFailure() << "it never held";
        if (begun - before < next - 1 || begun - before > next)
            return ::testing::AssertionFailure() << "it held once " << begun - before << " passes had begun since the change";
        return ::testing::AssertionSuccess();
    }

private:
    OpenWatch listings;
};

using Clock = std::chrono::steady_clock;

inline double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}
} // namespace device_testing
