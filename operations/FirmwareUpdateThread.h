#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

// Installs a firmware image on the device on a thread of its own: reads the image whole,
// brings the device into its bootloader, sends the header and the image in 8,192-byte
// blocks, has the transfer confirmed and the new firmware started. It publishes a status
// text, a progress (0 to 100, -1 after a failure) and a running flag for its dialog. One
// worker makes one run; its destructor waits for the run to end. The caller pauses the
// device monitor first: the run opens the ports itself.
class FirmwareUpdateThread
{
public:
    FirmwareUpdateThread();
    ~FirmwareUpdateThread();

    FirmwareUpdateThread (const FirmwareUpdateThread&) = delete;
    FirmwareUpdateThread& operator= (const FirmwareUpdateThread&) = delete;

    // Call before start.
    void setFirmwarePath (std::filesystem::path path);

    // Starts the run: false when a run is in progress or has already been made.
    bool start();

    int getProgress();
    std::string getStatus();
    bool isRunning();

    // Blocks until a started run has ended; returns at once when none was started. Call it
    // from the thread that called start.
    void waitForRun();

    // Hold it across getProgress, getStatus and isRunning to read them as one snapshot.
    std::recursive_mutex& getMutex() { return mutex; }

private:
    void run();
    void publishStatus (std::string newStatus);
    void publish (int newProgress, std::string newStatus, bool stillRunning);
    void fail (std::string text) { publish (-1, std::move (text), false); }

    std::recursive_mutex mutex;
    std::filesystem::path firmwarePath;
    bool running = false;
    std::string status = "Not started.";
    int32_t progress = 0;
    std::thread thread;
    bool started = false; // one run per worker
};
