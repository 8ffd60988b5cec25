#pragma once

#include "device/DeviceCommands.h"

#include <atomic>
#include <condition_variable>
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
// a transfer may then use the port on its own. The accessors never wait for a pass: they
// answer from what the last finished pass (or refresh) published.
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

    // From the end of a pass (or refresh) in progress until resume(), the monitor touches
    // no port.
    void pause();
    void resume();

    // A device answered the probe on a port that is still listed, as of the last pass.
    bool isConnected();

    // The connected device's firmware information as of the last pass or refresh; empty
    // when there is no device or it did not answer the request.
    std::optional<FirmwareInfo> getFirmwareInfo();

    // Asks the monitor's thread to read the connected port's firmware information again
    // (after a firmware update) and returns at once. The thread does it as soon as it is
    // not paused, before its next pass, and publishes the result (none without a connected
    // port, which is then not touched). Does not change whether a device counts as connected.
    void refreshFirmwareInfo();

private:
    void run();
    void refreshIfAsked();
    void publish();

    // Held by every pass and refresh for its whole port work, and by pause/resume; guards
    // the fields below it.
    std::recursive_mutex mutex;
    std::atomic<bool> running { false };
    bool paused = false;
    bool connected = false;
    std::string portName;
    std::optional<FirmwareInfo> firmwareInfo;

    // What the accessors read: a copy made when a pass or refresh ends. No port work is
    // done while holding this lock.
    std::mutex publishedMutex;
    bool publishedConnected = false;
    std::optional<FirmwareInfo> publishedFirmwareInfo;

    // Refresh requests, and waking the thread's sleep for them.
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    bool refreshAsked = false;
    bool wakeUp = false;

    std::thread thread;
};
