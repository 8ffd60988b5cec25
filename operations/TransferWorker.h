#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// One reading of what a transfer worker publishes: its progress (0 to 100, -1 after a
// failure), its status text and whether its run goes on, all three from one moment.
struct WorkerProgress
{
    int progress = 0;
    std::string status;
    bool running = false;
};

// What the two transfer workers (synchronisation, firmware update) share: one run on a
// thread of its own, and the status it publishes for the worker's dialog. A worker makes
// one run; there is no stop request. Progress, status and running are written and read
// under one lock, the fields that one step changes together. The run's last publication
// (the one that says it no longer runs) is made once the run has returned and let go of
// everything it held, the port among them: whoever sees the run ended may take the port,
// and waitForRun then returns at once.
//
// A derived worker's destructor calls waitForRun first: the run uses the derived worker.
class TransferWorker
{
public:
    virtual ~TransferWorker();

    TransferWorker (const TransferWorker&) = delete;
    TransferWorker& operator= (const TransferWorker&) = delete;

    // Starts the run: false when a run is in progress or has already been made.
    bool start();

    int getProgress();
    std::string getStatus();
    bool isRunning();

    // The three at once: a run that ends between separate reads could pass for a failure
    // with a stale progress.
    WorkerProgress snapshot();

    // Blocks until a started run has ended; returns at once when none was started. Call it
    // from the thread that called start.
    void waitForRun();

    // How long the run waits on any one call to a file before it takes the file for
    // unreadable and fails: platform::fileWaitLimit unless set. Set it before start.
    void setFileWaitLimit (std::chrono::milliseconds limit);
    std::chrono::milliseconds fileWaitLimit();

protected:
    TransferWorker();

    void publishStatus (std::string newStatus);
    void publish (int newProgress, std::string newStatus, bool stillRunning);
    void fail (std::string text) { publish (-1, std::move (text), false); }

    // Guards what the owner hands the worker before start, and what the run publishes.
    std::mutex mutex;

private:
    // The run, on its own thread.
    virtual void run() = 0;

    bool running = false;
    std::string status = "Not started.";
    int progress = 0;
    // The last publication, held back until the run has returned.
    std::optional<std::pair<int, std::string>> ending;
    std::thread thread;
    bool started = false; // one run per worker
    std::chrono::milliseconds waitLimit;
};
