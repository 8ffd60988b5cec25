#include "device/BackgroundThread.h"

#include "device/PortSearch.h"

#include <algorithm>
#include <chrono>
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

std::optional<FirmwareInfo> readFirmwareInfo (SerialPort& port)
{
    FirmwareInfo info;
    if (requestFirmwareInfo (port, info) == DeviceResult::ok)
        return info;
    return std::nullopt;
}

// What the thread knows of the device; published at the end of each pass and refresh.
struct DeviceState
{
    bool connected = false;
    std::string portName;
    std::optional<FirmwareInfo> firmwareInfo;
};
} // namespace

BackgroundThread::BackgroundThread()
    : shared (std::make_shared<Shared>())
{
    thread = std::thread (run, shared);
}

BackgroundThread::~BackgroundThread()
{
    bool working = false;
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->stopping = true;
        working = shared->working;
    }
    shared->wake.notify_all();
    // A pass may wait many seconds on a port: it ends on its own, with what it owns. The
    // thread's code reaches no object with static storage, so the program's exit cannot
    // pull anything from under it.
    if (working)
        thread.detach();
    else
        thread.join();
}

void BackgroundThread::pause()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->paused = true;
}

void BackgroundThread::resume()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->paused = false;
    // A refresh asked for during the pause is due now.
    if (shared->refreshAsked)
    {
        shared->wakeUp = true;
        shared->wake.notify_all();
    }
}

bool BackgroundThread::isPaused()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->paused && ! shared->working;
}

bool BackgroundThread::isConnected()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->connected;
}

std::optional<FirmwareInfo> BackgroundThread::getFirmwareInfo()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->firmwareInfo;
}

void BackgroundThread::refreshFirmwareInfo()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->refreshAsked = true;
    shared->wakeUp = true;
    shared->wake.notify_all();
}

std::uint64_t BackgroundThread::passesEnded()
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->passesEnded;
}

void BackgroundThread::run (std::shared_ptr<Shared> sharedState)
{
    auto& shared = *sharedState;
    std::vector<std::string> knownPorts;
    DeviceState device;

    const auto stopping = [&shared]
    {
        const std::lock_guard<std::mutex> lock (shared.mutex);
        return shared.stopping;
    };

    // Port work (a pass or a refresh) runs without the lock, marked as under way.
    std::unique_lock<std::mutex> lock (shared.mutex);
    const auto work = [&] (auto&& portWork)
    {
        shared.working = true;
        lock.unlock();
        portWork();
        lock.lock();
        shared.working = false;
        shared.connected = device.connected;
        shared.firmwareInfo = device.firmwareInfo;
    };

    const auto refresh = [&]
    {
        device.firmwareInfo.reset();
        if (device.portName.empty())
            return;
        // Closed again before the result is published.
        if (auto found = findAnsweringPort ({ device.portName }, answersInEitherMode); found.port != nullptr)
            device.firmwareInfo = readFirmwareInfo (*found.port);
    };

    const auto pass = [&]
    {
        auto ports = listSerialPorts();

        if (device.connected)
        {
            if (! contains (ports, device.portName))
                device = {};
            reconcile (knownPorts, ports);
        }
        if (device.connected)
            return;

        reconcile (knownPorts, ports);
        // Every port probed is known from then on, the one that answered too. A monitor
        // being destroyed probes no further port.
        for (const auto& name : ports)
        {
            if (stopping())
                return;
            knownPorts.push_back (name);
            if (auto found = findAnsweringPort ({ name }, answersInEitherMode); found.port != nullptr)
            {
                device.connected = true;
                device.portName = name;
                if (! stopping())
                    device.firmwareInfo = readFirmwareInfo (*found.port);
                return;
            }
        }
    };

    for (;;)
    {
        // Sleep for a second; a refresh asked for meanwhile is done on the way, unless paused
        // (resume() wakes the thread again).
        const auto passAt = std::chrono::steady_clock::now() + std::chrono::seconds (1);
        while (shared.wake.wait_until (lock, passAt, [&shared] { return shared.wakeUp || shared.stopping; }))
        {
            if (shared.stopping)
                return;
            shared.wakeUp = false;
            if (shared.refreshAsked && ! shared.paused)
            {
                shared.refreshAsked = false;
                work (refresh);
                if (shared.stopping)
                    return;
            }
        }

        if (! shared.paused)
        {
            work (pass);
            if (shared.stopping)
                return;
        }
        ++shared.passesEnded;
    }
}
