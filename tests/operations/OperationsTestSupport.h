#pragma once

#include "support/TestSupport.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace operations_testing
{
using namespace std::chrono_literals;

// Points the data folder (where the serial layer finds its ports/COMn links) at a fresh
// temporary folder for the life of the object: HOME and XDG_CONFIG_HOME both, so that both
// ways of finding it agree. Create it before any thread that lists ports.
class ScopedDataFolder
{
public:
    ScopedDataFolder()
        : oldHome (environment ("HOME")), oldConfigHome (environment ("XDG_CONFIG_HOME"))
    {
        ::setenv ("HOME", folder.path().c_str(), 1);
        ::setenv ("XDG_CONFIG_HOME", (folder.path() / ".config").c_str(), 1);
        std::filesystem::create_directories (dataFolder() / "ports");
    }

    ~ScopedDataFolder()
    {
        restore ("HOME", oldHome);
        restore ("XDG_CONFIG_HOME", oldConfigHome);
    }

    ScopedDataFolder (const ScopedDataFolder&) = delete;
    ScopedDataFolder& operator= (const ScopedDataFolder&) = delete;

    std::filesystem::path dataFolder() const { return folder.path() / ".config" / "PrynTrigger" / "Kolvex"; }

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
    std::filesystem::path files() const { return folder.path(); }

private:
    static std::optional<std::string> environment (const char* name)
    {
        if (const char* value = std::getenv (name))
            return std::string (value);
        return std::nullopt;
    }

    static void restore (const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv (name, value->c_str(), 1);
        else
            ::unsetenv (name);
    }

    testing_support::TemporaryFolder folder;
    std::optional<std::string> oldHome, oldConfigHome;
};

inline bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (2ms);
    }
    return true;
}

// Waits for a worker's run to end; false when it did not end in time.
template <typename Worker>
bool waitUntilFinished (Worker& worker, std::chrono::milliseconds timeout = 60s)
{
    return waitFor ([&worker] { return ! worker.isRunning(); }, timeout);
}
} // namespace operations_testing
