/*
 * Runs a derived worker's run on one thread and guards what it publishes with one mutex. start
 * launches the thread while holding that mutex, so the run's first publication waits until
 * running, started and progress are set. A final publication is held in ending and applied, with
 * running cleared, only after run returns.
 */
#include "operations/TransferWorker.h"

#include "platform/RegularFile.h"

TransferWorker::TransferWorker() : waitLimit (platform::fileWaitLimit) {}

TransferWorker::~TransferWorker()
{
    waitForRun();
}

void TransferWorker::waitForRun()
{
    if (thread.joinable())
        thread.join();
}

bool TransferWorker::start()
{
    const std::lock_guard<std::mutex> lock (mutex);
    // started stays true after the run ends, so a worker never runs twice.
    if (running || started)
        return false;

    // The run waits for this lock before it publishes anything.
    thread = std::thread ([this] {
        run();
        const std::lock_guard<std::mutex> endLock (mutex);
        if (ending.has_value())
        {
            // Applied together with running = false in one locked step, so a reader never sees the
            // run as ended before its final progress is set.
            progress = ending->first;
            status = std::move (ending->second);
        }
        running = false;
    });
    running = true;
    started = true;
    progress = 0;
    return true;
}

int TransferWorker::getProgress()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return progress;
}

std::string TransferWorker::getStatus()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return status;
}

bool TransferWorker::isRunning()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return running;
}

WorkerProgress TransferWorker::snapshot()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return { progress, status, running };
}

void TransferWorker::publishStatus (std::string newStatus)
{
    const std::lock_guard<std::mutex> lock (mutex);
    status = std::move (newStatus);
}

void TransferWorker::publish (int newProgress, std::string newStatus, bool stillRunning)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (! stillRunning)
    {
        // The final status and progress wait in ending until the thread applies them after run
        // returns.
        ending.emplace (newProgress, std::move (newStatus));
        return;
    }
    progress = newProgress;
    status = std::move (newStatus);
}

void TransferWorker::setFileWaitLimit (std::chrono::milliseconds limit)
{
    const std::lock_guard<std::mutex> lock (mutex);
    waitLimit = limit;
}

std::chrono::milliseconds TransferWorker::fileWaitLimit()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return waitLimit;
}
