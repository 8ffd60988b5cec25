#include "device/BackgroundThread.h"

#include "device/PortSearch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace
{
bool contains (const std::vector<std::string>& names, const std::string& name)
{
    return std::find (names.begin(), names.end(), name) != names.end();
}

// Drops from known the ports that are gone, and from current the ports already known:
// current then holds only the ports that are new.
void reconcile (std::vector<std::string>& known, std::vector<std::string>& current)
{
    known.erase (std::remove_if (known.begin(), known.end(),
                                 [&current] (const std::string& name) { return ! contains (current, name); }),
                 known.end());
    current.erase (std::remove_if (current.begin(), current.end(),
                                   [&known] (const std::string& name) { return contains (known, name); }),
                   current.end());
}
} // namespace

BackgroundThread::BackgroundThread()
{
    running = true;
    thread = std::thread ([this] { run(); });
}

BackgroundThread::~BackgroundThread()
{
    running = false;
    if (thread.joinable())
        thread.join();
}

void BackgroundThread::pause()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    paused = true;
}

void BackgroundThread::resume()
{
    {
        const std::lock_guard<std::recursive_mutex> lock (mutex);
        paused = false;
    }
    // A refresh asked for during the pause is due now.
    const std::lock_guard<std::mutex> lock (wakeMutex);
    if (refreshAsked)
    {
        wakeUp = true;
        wakeCondition.notify_one();
    }
}

bool BackgroundThread::isConnected()
{
    const std::lock_guard<std::mutex> lock (publishedMutex);
    return publishedConnected;
}

std::optional<FirmwareInfo> BackgroundThread::getFirmwareInfo()
{
    const std::lock_guard<std::mutex> lock (publishedMutex);
    return publishedFirmwareInfo;
}

void BackgroundThread::refreshFirmwareInfo()
{
    const std::lock_guard<std::mutex> lock (wakeMutex);
    refreshAsked = true;
    wakeUp = true;
    wakeCondition.notify_one();
}

void BackgroundThread::publish()
{
    const std::lock_guard<std::mutex> lock (publishedMutex);
    publishedConnected = connected;
    publishedFirmwareInfo = firmwareInfo;
}

void BackgroundThread::refreshIfAsked()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (paused)
        return; // resume() wakes the thread again
    {
        const std::lock_guard<std::mutex> wakeLock (wakeMutex);
        if (! refreshAsked)
            return;
        refreshAsked = false;
    }

    firmwareInfo.reset();
    if (! portName.empty())
    {
        // Closed again before the result is published.
        if (const auto found = findAnsweringPort ({ portName }, answersInEitherMode); found.port != nullptr)
        {
            FirmwareInfo info;
            if (requestFirmwareInfo (*found.port, info) == DeviceResult::ok)
                firmwareInfo = info;
        }
    }
    publish();
}

void BackgroundThread::run()
{
    std::vector<std::string> knownPorts;

    while (running)
    {
        // Sleep for a second; a refresh asked for meanwhile is done on the way.
        const auto passAt = std::chrono::steady_clock::now() + std::chrono::seconds (1);
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock (wakeMutex);
                if (! wakeCondition.wait_until (lock, passAt, [this] { return wakeUp; }))
                    break;
                wakeUp = false;
            }
            refreshIfAsked();
        }

        const std::lock_guard<std::recursive_mutex> lock (mutex);
        if (paused)
            continue;

        auto ports = listSerialPorts();

        if (connected)
        {
            if (! contains (ports, portName))
            {
                connected = false;
                portName.clear();
                firmwareInfo.reset();
            }
            reconcile (knownPorts, ports);
        }

        if (! connected)
        {
            reconcile (knownPorts, ports);

            const auto found = findAnsweringPort (ports, answersInEitherMode);
            // Every port probed is known now: those that did not answer and the one that did.
            for (const auto& name : ports)
            {
                knownPorts.push_back (name);
                if (name == found.name)
                    break;
            }
            if (found.port != nullptr)
            {
                portName = found.name;
                connected = true;
                FirmwareInfo info;
                if (requestFirmwareInfo (*found.port, info) == DeviceResult::ok)
                    firmwareInfo = info;
            }
        }
        publish();
    }
}
