#pragma once

#include "tests/support/TestSupport.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace operations_testing
{
using namespace std::chrono_literals;

// The data folder of the test (see testing_support::ScopedDataFolder), with simulated
// devices linked into its ports/ folder.
class ScopedDataFolder : public testing_support::ScopedDataFolder
{
public:
    // A simulated device linked as ports/COM<number>.
    devicesim::Options device (int number, devicesim::Mode mode = devicesim::Mode::application) const
    {
        devicesim::Options options;
        options.dataFolder = dataFolder();
        options.comNumber = number;
        options.mode = mode;
        return options;
    }

    // Samples and images live beside the data folder.
    const std::filesystem::path& files() const { return root(); }
};

using testing_support::waitFor;

// Waits for a worker's run to end; false when it did not end in time.
template <typename Worker>
bool waitUntilFinished (Worker& worker, std::chrono::milliseconds timeout = 60s)
{
    return waitFor ([&worker] { return ! worker.isRunning(); }, timeout);
}
// Watches a worker's published (progress, status) from another thread and keeps every
// change it sees. Each state a test expects must stand for longer than the period.
template <typename Worker>
class ProgressRecorder
{
public:
    explicit ProgressRecorder (Worker& workerToWatch, std::chrono::microseconds period = 100us)
        : worker (workerToWatch), interval (period), thread ([this] { watch(); })
    {
    }
    ~ProgressRecorder() { stop(); }

    ProgressRecorder (const ProgressRecorder&) = delete;
    ProgressRecorder& operator= (const ProgressRecorder&) = delete;

    std::vector<std::pair<int, std::string>> stop()
    {
        done = true;
        if (thread.joinable())
            thread.join();
        return seen;
    }

private:
    void watch()
    {
        for (bool last = false; ! last;)
        {
            last = done; // one more look after the run has ended
            const auto reading = worker.snapshot();
            const std::pair<int, std::string> now { reading.progress, reading.status };
            if (seen.empty() || seen.back() != now)
                seen.push_back (now);
            std::this_thread::sleep_for (interval);
        }
    }

    Worker& worker;
    const std::chrono::microseconds interval;
    std::atomic<bool> done { false };
    std::vector<std::pair<int, std::string>> seen;
    std::thread thread;
};
} // namespace operations_testing
