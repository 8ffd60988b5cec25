#pragma once

#include "device/DeviceCommands.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The device monitor. Once a second its thread lists the COM ports, probes each port that
// has newly appeared until a device answers (application mode or bootloader), reads that
// device's firmware information, and notices the device's removal when its port
// disappears. A port that gave no answer is not probed again while it stays listed.
//
// Nobody ever waits for a pass: a pass can take many seconds (a second for each silent
// port, more for a device that dribbles its replies), and the callers are the window's.
// The accessors answer from what the last finished pass (or refresh) published; a pause
// takes effect at the end of a pass under way; destruction leaves such a pass to end on
// its own.
//
// Created with std::make_shared and shared by its users; the thread starts at once and the
// first pass comes one second later.
class BackgroundThread
{
public:
    BackgroundThread();
    // Returns at once: the thread ends now when it sleeps, and at the end of its pass (or
    // refresh) when it is in one, which touches nothing but what the thread owns.
    ~BackgroundThread();

    BackgroundThread (const BackgroundThread&) = delete;
    BackgroundThread& operator= (const BackgroundThread&) = delete;

    // Asks the monitor to leave the ports alone until resume() and returns at once; the
    // pause takes effect when a pass (or refresh) under way ends, which isPaused() tells.
    void pause();
    void resume();

    // A pause was asked for and no pass or refresh is under way: until resume(), the monitor
    // touches no port, so a transfer may use one on its own.
    bool isPaused();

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

    // How many passes have ended, paused ones included (they end at once): a caller can
    // tell that a pass's time has gone by.
    std::uint64_t passesEnded();

private:
    // What the thread shares with the monitor. The thread holds it too, so that a pass left
    // to end on its own after destruction still has it.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        bool paused = false;
        // A pass or refresh is under way: it may hold a port.
        bool working = false;
        bool refreshAsked = false;
        bool wakeUp = false;
        std::uint64_t passesEnded = 0;
        // As of the last pass or refresh.
        bool connected = false;
        std::optional<FirmwareInfo> firmwareInfo;
    };

    static void run (std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared;
    std::thread thread;
};
