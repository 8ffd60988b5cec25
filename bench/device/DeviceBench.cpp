// Cost of the device link's framing over a pseudo-terminal: one 16,392-byte audio chunk
// and its acknowledgement through pushAudioStream, as the synchronisation sends it,
// against a plain writer and reader that push the same bytes through the same kind of
// pseudo-terminal. Also the port listing that the device monitor makes every second.

#include "device/DeviceCommands.h"
#include "platform/DataFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace
{
// Times one 16,404-byte chunk frame (8 header bytes, 16,392 payload bytes, 4 trailing bytes) and
// its 8-byte acknowledgement through pushAudioStream over a pseudo-terminal. A plain writer and
// reader that push the same bytes through the same kind of link serve as the baseline. A thread on
// the master side reads each whole frame and answers it. The serial port reaches that thread
// through a COM1 link in a temporary data folder, and a third benchmark times the port listing
// against that folder.
constexpr std::size_t chunkFrameBytes = 8 + 16392 + 4;
// The fixed reply written after each whole frame; its length also counts in the bytes processed.
const std::vector<uint8_t> ackFrame { 0x67, 0x45, 0x23, 0x01, 0x00, 0x20, 0x00, 0x00 };

// Waits in 50 ms polls, so a cleared running flag ends the wait within about one poll; returns
// false when stopped before count bytes arrived, which is how the device thread ends.
bool readAll (int fd, uint8_t* into, std::size_t count, const std::atomic<bool>& running)
{
    std::size_t got = 0;
    while (got < count && running)
    {
        pollfd entry { fd, POLLIN, 0 };
        if (::poll (&entry, 1, 50) <= 0)
            continue;
        const auto n = ::read (fd, into + got, count - got);
        if (n > 0)
            got += static_cast<std::size_t> (n);
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return got == count;
}

// After a short or failed write it waits up to 50 ms for the descriptor to become writable and
// tries again; it returns only once all count bytes are written.
void writeAll (int fd, const uint8_t* bytes, std::size_t count)
{
    std::size_t sent = 0;
    while (sent < count)
    {
        const auto n = ::write (fd, bytes + sent, count - sent);
        if (n > 0)
        {
            sent += static_cast<std::size_t> (n);
            continue;
        }
        pollfd entry { fd, POLLOUT, 0 };
        ::poll (&entry, 1, 50);
    }
}

// A device on the master side of a pseudo-terminal that takes one chunk frame at a time
// and acknowledges it.
class AcknowledgingDevice
{
public:
    // Throws when any step of opening the master or naming its slave fails; the slave's name is
    // what the port link and the plain reader open.
    AcknowledgingDevice()
    {
        master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[256] {};
        if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0 || ::ptsname_r (master, name, sizeof name) != 0)
            throw std::runtime_error ("no pseudo-terminal");
        slave = name;
        ::fcntl (master, F_SETFL, ::fcntl (master, F_GETFL) | O_NONBLOCK);
        // Reads frames of exactly chunkFrameBytes and answers each with ackFrame until readAll
        // fails at shutdown.
        thread = std::thread ([this]
        {
            std::vector<uint8_t> frame (chunkFrameBytes);
            while (readAll (master, frame.data(), frame.size(), running))
                writeAll (master, ackFrame.data(), ackFrame.size());
        });
    }

    // Clearing running before the join lets readAll return within one poll; the master is closed
    // only after the thread has stopped using it.
    ~AcknowledgingDevice()
    {
        running = false;
        thread.join();
        ::close (master);
    }

    std::string slave;

private:
    int master = -1;
    std::atomic<bool> running { true };
    std::thread thread;
};

// A data folder of our own, so that COM1 names the pseudo-terminal.
std::filesystem::path useTemporaryDataFolder()
{
    // Runs once per process, so every later call returns the same folder and the environment is
    // set only once. HOME and XDG_CONFIG_HOME must be set before portsFolder is called.
    static const auto home = [] {
        char pattern[] = "/tmp/kolvex-bench-XXXXXX";
        const char* made = ::mkdtemp (pattern);
        if (made == nullptr)
            throw std::runtime_error ("no temporary folder");
        ::setenv ("HOME", made, 1);
        ::setenv ("XDG_CONFIG_HOME", (std::string (made) + "/.config").c_str(), 1);
        std::filesystem::create_directories (platform::portsFolder());
        return std::filesystem::path (made);
    }();
    return home;
}

void audioChunkExchange (benchmark::State& state)
{
    useTemporaryDataFolder();
    AcknowledgingDevice device;
    const auto link = platform::portsFolder() / "COM1";
    // Removes a link left by an earlier repetition, so that COM1 leads to this run's device.
    std::filesystem::remove (link);
    std::filesystem::create_symlink (device.slave, link);

    auto port = std::make_unique<SerialPort> ("COM1");
    if (port->open() != DeviceResult::ok)
    {
        state.SkipWithError ("cannot open the port");
        return;
    }

    // One chunk's frames, handed out as the synchronisation's source hands them out.
    const std::vector<float> left (audioChunkFrames, 0.25f), right (audioChunkFrames, -0.25f);
    for (auto _ : state)
    {
        // Reset in each iteration, so that every exchange hands out the whole chunk again.
        std::size_t given = 0;
        const AudioFrameSource source = [&] (float* toLeft, float* toRight, std::size_t frames) {
            const auto step = std::min (frames, left.size() - given);
            std::copy_n (left.begin() + static_cast<std::ptrdiff_t> (given), step, toLeft);
            std::copy_n (right.begin() + static_cast<std::ptrdiff_t> (given), step, toRight);
            given += step;
            return step;
        };
        uint32_t frameCount = 0, crc = 0;
        if (pushAudioStream (*port, 5, source, frameCount, crc) != DeviceResult::ok)
        {
            state.SkipWithError ("the chunk was not acknowledged");
            break;
        }
        benchmark::DoNotOptimize (crc);
    }
    // Each exchange counts 16,404 + 8 = 16,412 bytes.
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * (chunkFrameBytes + ackFrame.size())));
    // The port is closed before its link is removed.
    port.reset();
    std::filesystem::remove (link);
}

void plainExchange (benchmark::State& state)
{
    AcknowledgingDevice device;
    // Raw mode stops the line discipline from echoing bytes or holding them for a line.
    const int fd = ::open (device.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios raw {};
    ::tcgetattr (fd, &raw);
    ::cfmakeraw (&raw);
    ::tcsetattr (fd, TCSANOW, &raw);

    std::vector<uint8_t> frame (chunkFrameBytes, 0x3c);
    std::vector<uint8_t> reply (ackFrame.size());
    // Never cleared, so readAll waits until the whole reply has arrived.
    const std::atomic<bool> always { true };
    for (auto _ : state)
    {
        writeAll (fd, frame.data(), frame.size());
        readAll (fd, reply.data(), reply.size(), always);
        benchmark::DoNotOptimize (reply.data());
    }
    state.SetBytesProcessed (static_cast<int64_t> (state.iterations() * (chunkFrameBytes + ackFrame.size())));
    ::close (fd);
}

void portListing (benchmark::State& state)
{
    useTemporaryDataFolder();
    for (auto _ : state)
        benchmark::DoNotOptimize (listSerialPorts());
}
} // namespace

// Uses real time, because the exchange waits on another thread and the kernel rather than on this
// thread's CPU.
BENCHMARK (audioChunkExchange)->UseRealTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (plainExchange)->UseRealTime()->Unit (benchmark::kMicrosecond);
BENCHMARK (portListing)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
