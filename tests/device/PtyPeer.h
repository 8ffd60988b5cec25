#pragma once

#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace device_testing
{
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

using testing_support::ScopedDataFolder;
using testing_support::waitFor;

// The far end of a pseudo-terminal, driven byte by byte by the test. Its slave starts with
// the system's default line settings, as a freshly plugged-in tty does.
class PtyPeer
{
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer (const PtyPeer&) = delete;
    PtyPeer& operator= (const PtyPeer&) = delete;

    const std::string& slavePath() const { return slave; }
    int masterFd() const { return master; }

    // Makes ports/<name> a symbolic link to the slave.
    void linkAs (const std::filesystem::path& portsFolder, const std::string& name);

    void send (const Bytes& bytes);
    // Exactly n bytes, or fewer when the time passes first.
    Bytes receive (std::size_t n, std::chrono::milliseconds timeout = 3000ms);
    // Everything that arrives until the line has been quiet for the given time.
    Bytes receiveUntilQuiet (std::chrono::milliseconds quiet = 200ms);

    // Hangs up the line, as an unplugged device does.
    void hangUp();

private:
    int master = -1;
    std::string slave;
    std::filesystem::path link;
};

// The line's terminal opened once more, before the port takes it, only to ask how many
// bytes wait in the port's input: what the device sent and the port has not yet taken in.
class InputWatch
{
public:
    explicit InputWatch (const PtyPeer& peer);
    ~InputWatch();
    InputWatch (const InputWatch&) = delete;
    InputWatch& operator= (const InputWatch&) = delete;

    // The number of bytes waiting; -1 when it cannot be asked.
    int waiting() const;
    // Returns once at least that many bytes wait (true), or false after the time-out.
    bool waitUntilWaiting (std::size_t count, std::chrono::milliseconds timeout = 10s) const;

private:
    int fd = -1;
};

struct Frame
{
    uint16_t code = 0;
    Bytes payload;
    uint32_t checksum = 0; // only with a payload
    Bytes raw;             // every byte of the frame as it came
};

// Reads one frame that the program sent (sync word, code, length, payload, checksum when
// the length is not 0). Nothing when no whole frame came in time.
std::optional<Frame> receiveFrame (PtyPeer& peer, std::chrono::milliseconds timeout = 3000ms);

// A frame as the device would send it.
Bytes frameBytes (uint16_t code, const Bytes& payload, std::optional<uint32_t> checksum = std::nullopt);
Bytes statusBytes (uint16_t code);

uint32_t referenceCrc (const Bytes& bytes); // zlib's, for cross-checking
uint32_t little32 (const Bytes& bytes, std::size_t at);
uint16_t little16 (const Bytes& bytes, std::size_t at);

// Counts the opens and closes of a device file (inotify), to see whether anyone touched a
// port; or of a folder, to see whether anyone listed it.
class OpenWatch
{
public:
    explicit OpenWatch (const std::string& path);
    ~OpenWatch();
    OpenWatch (const OpenWatch&) = delete;
    OpenWatch& operator= (const OpenWatch&) = delete;

    int opens();
    int closes();

private:
    void collect();
    int fd = -1;
    int opened = 0, closed = 0;
};

// A scripted device on a pseudo-terminal: a thread that reads every frame the program
// sends, keeps it, and answers with what the script returns for it (nothing: no reply).
class ScriptedDevice
{
public:
    using Script = std::function<std::optional<Bytes> (const Frame&, std::size_t index)>;

    explicit ScriptedDevice (Script script);
    ~ScriptedDevice();

    PtyPeer& peer() { return pty; }
    std::vector<Frame> frames();

private:
    PtyPeer pty;
    Script script;
    std::mutex mutex;
    std::vector<Frame> received;
    std::atomic<bool> running { true };
    std::thread thread;
};

// A serial device of another kind that never stops talking, as a USB GPS receiver does:
// one NMEA sentence (no 0x67 byte in it) every period, whatever the program sends. What
// the program sends is read and dropped.
class ChatteringLine
{
public:
    static constexpr const char* sentence = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n";

    explicit ChatteringLine (std::chrono::milliseconds period = 100ms, std::string text = sentence);
    ~ChatteringLine();

    PtyPeer& peer() { return pty; }
    // Falls silent for good.
    void stop();

private:
    PtyPeer pty;
    std::atomic<bool> running { true };
    std::thread thread;
};
} // namespace device_testing
