#pragma once

#include "device/DeviceCommands.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The device monitor. Once a second its thread lists the COM ports, probes each port that
// has newly appeared until a device answers (application mode or bootloader), reads that
// device's firmware information, and notices the device's removal when its port
// disappears. A port that gave no answer is not probed again while it stays listed.
//
// A pass holds the monitor's lock from start to end, probes included; so pause() returns
// only after a pass in progress has ended, and until resume() the monitor opens no port:
// a transfer may then use the port on its own. Every accessor waits for a pass in progress
// (about one second for each probed port where nothing answers).
//
// Created with std::make_shared and shared by its users; the thread starts at once and the
// first pass comes one second later. Destruction waits for the current sleep and one more
// pass (up to about one second plus a pass).
class BackgroundThread
{
public:
    BackgroundThread();
    ~BackgroundThread();

    BackgroundThread (const BackgroundThread&) = delete;
    BackgroundThread& operator= (const BackgroundThread&) = delete;

    // From the end of a pass in progress until resume(), passes do nothing.
    void pause();
    void resume();

    // A device answered the probe on a port that is still listed.
    bool isConnected();

    // The connected device's firmware information; empty when there is no device or it
    // did not answer the request.
    std::optional<FirmwareInfo> getFirmwareInfo();

    // Reads the connected port's firmware information again (after a firmware update).
    // Empties it first; without a connected port it touches no port. Blocks the caller for
    // the probe and the request. Does not change whether a device counts as connected.
    void refreshFirmwareInfo();

private:
    void run();

    std::recursive_mutex mutex;
    std::atomic<bool> running { false };
    bool paused = false;
    bool connected = false;
    std::string portName;
    std::optional<FirmwareInfo> firmwareInfo;
    std::thread thread;
};
