#pragma once

#include "device/BackgroundThread.h"
#include "device/PtyPeer.h"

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

inline bool sameInfo (const std::optional<FirmwareInfo>& a, const FirmwareInfo& b)
{
    return a && a->versionMajor == b.versionMajor && a->versionMinor == b.versionMinor
           && a->imageSize == b.imageSize && a->checksum == b.checksum;
}

inline std::size_t probesIn (const std::vector<Frame>& frames)
{
    return static_cast<std::size_t> (std::count_if (frames.begin(), frames.end(),
                                                    [] (const Frame& f) { return f.code == DeviceCommand::probe; }));
}

using Clock = std::chrono::steady_clock;

inline double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}
} // namespace device_testing
