#pragma once

#include "operations/FirmwareUpdateThread.h"
#include "OperationsTestSupport.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

namespace operations_testing
{
inline std::vector<uint8_t> makeImage (size_t size)
{
    std::vector<uint8_t> image (size);
    for (size_t i = 0; i < size; ++i)
        image[i] = (uint8_t) ((i * 131 + 7) ^ (i >> 8));
    return image;
}

inline std::filesystem::path writeImage (const std::filesystem::path& path, const std::vector<uint8_t>& image)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (image.data()), (std::streamsize) image.size());
    return path;
}

// Every published (progress, status) of an update run. Each block's state stands for
// half a second, so polling sees all of them.
class FirmwareProgressRecorder
{
public:
    explicit FirmwareProgressRecorder (FirmwareUpdateThread& workerToWatch)
        : worker (workerToWatch), thread ([this] { watch(); })
    {
    }
    ~FirmwareProgressRecorder() { stop(); }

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
            std::pair<int, std::string> now;
            {
                const std::lock_guard<std::recursive_mutex> lock (worker.getMutex());
                now = { worker.getProgress(), worker.getStatus() };
            }
            if (seen.empty() || seen.back() != now)
                seen.push_back (now);
            std::this_thread::sleep_for (5ms);
        }
    }

    FirmwareUpdateThread& worker;
    std::atomic<bool> done { false };
    std::vector<std::pair<int, std::string>> seen;
    std::thread thread;
};

// Runs an update of the image at path to its end; returns the final progress and status.
inline std::pair<int, std::string> runUpdate (FirmwareUpdateThread& worker, const std::filesystem::path& path)
{
    worker.setFirmwarePath (path);
    if (! worker.start())
        return { -100, "not started" };
    if (! waitUntilFinished (worker))
        return { -100, "did not end" };
    return { worker.getProgress(), worker.getStatus() };
}

using Published = std::vector<std::pair<int, std::string>>;
} // namespace operations_testing
