#pragma once

#include "model/Configuration.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Sends all twenty scenes of a configuration with their converted audio, track records and
// scene records to the device, on a thread of its own. It publishes a status text, a
// progress (0 to 100, -1 after a failure) and a running flag for its dialog. One worker
// makes one run; its destructor waits for the run to end (there is no stop request).
class SynchronizationThread
{
public:
    SynchronizationThread();
    ~SynchronizationThread();

    SynchronizationThread (const SynchronizationThread&) = delete;
    SynchronizationThread& operator= (const SynchronizationThread&) = delete;

    // Call before start.
    void setConfiguration (std::shared_ptr<Configuration> newConfiguration);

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
    void publish (int newProgress, std::string newStatus, bool stillRunning);

    std::recursive_mutex mutex;
    std::shared_ptr<Configuration> configuration;
    bool running = false;
    std::string status = "Not started.";
    int progress = 0;
    std::thread thread;
    bool started = false; // one run per worker
};
