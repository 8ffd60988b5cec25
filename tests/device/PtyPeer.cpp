/*
 * Drives the device end of pseudo-terminals for serial-port tests. PtyPeer opens a master, exposes
 * the slave path (optionally as a symbolic link in a ports folder), and sends and receives raw
 * bytes through the nonblocking master. frameBytes builds frames and parseFrame splits them, both
 * through the little-endian helpers and a zlib CRC-32 over the payload. ScriptedDevice and
 * ChatteringLine each own a PtyPeer and a thread that polls its master in short slices until an
 * atomic flag clears, so their destructors join promptly. InputWatch and OpenWatch observe the
 * slave side: queued input bytes and inotify open and close counts.
 */
#include "tests/device/PtyPeer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace device_testing
{
namespace
{
// Parses one frame from the front of buffer; how many bytes it used, 0 when incomplete.
// Bytes before the sync word are skipped.
std::size_t parseFrame (const Bytes& buffer, Frame& frame)
{
    static const Bytes sync { 0x67, 0x45, 0x23, 0x01 };
    std::size_t start = 0;
    // Slides one byte at a time; with no sync word at all, start stops at size minus 3, and the
    // next check returns 0.
    while (start + 4 <= buffer.size() && ! std::equal (sync.begin(), sync.end(), buffer.begin() + static_cast<std::ptrdiff_t> (start)))
        ++start;
    // The header is 8 bytes: the sync word, a 16-bit code and a 16-bit payload length.
    if (start + 8 > buffer.size())
        return 0;
    const std::size_t length = little16 (buffer, start + 6);
    // A checksum trailer exists only for a non-empty payload: a length of 3 gives 8 + 3 + 4 = 15
    // bytes, and a length of 0 gives just 8.
    const std::size_t total = 8 + length + (length > 0 ? 4 : 0);
    if (start + total > buffer.size())
        return 0;

    frame.code = little16 (buffer, start + 4);
    frame.payload.assign (buffer.begin() + static_cast<std::ptrdiff_t> (start + 8),
                          buffer.begin() + static_cast<std::ptrdiff_t> (start + 8 + length));
    frame.checksum = length > 0 ? little32 (buffer, start + 8 + length) : 0;
    frame.raw.assign (buffer.begin() + static_cast<std::ptrdiff_t> (start),
                      buffer.begin() + static_cast<std::ptrdiff_t> (start + total));
    // Counts the skipped leading bytes too, so a caller that erases this many drops the junk along
    // with the frame.
    return start + total;
}

// Reads what is there within the time; false when nothing came.
bool readSome (int fd, Bytes& into, std::chrono::milliseconds timeout)
{
    pollfd entry { fd, POLLIN, 0 };
    // A result of 0 is a time-out and -1 is an error; both mean nothing was read.
    const int r = ::poll (&entry, 1, static_cast<int> (timeout.count()));
    if (r <= 0)
        return false;
    uint8_t chunk[4096];
    const auto n = ::read (fd, chunk, sizeof chunk);
    if (n <= 0)
    {
        // The slave is not open (EIO): nothing to read for now.
        std::this_thread::sleep_for (5ms);
        return false;
    }
    into.insert (into.end(), chunk, chunk + n);
    return true;
}
} // namespace

PtyPeer::PtyPeer()
{
    master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must both succeed before anyone can open the slave path.
    if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0)
        throw std::runtime_error ("no pseudo-terminal");
    char name[256] {};
    if (::ptsname_r (master, name, sizeof name) != 0)
        throw std::runtime_error ("no pseudo-terminal name");
    slave = name;
    ::fcntl (master, F_SETFL, ::fcntl (master, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer()
{
    // The link is removed before the master closes, so no symbolic link is left pointing at a
    // freed terminal name.
    if (! link.empty())
    {
        std::error_code ignored;
        std::filesystem::remove (link, ignored);
    }
    hangUp();
}

void PtyPeer::linkAs (const std::filesystem::path& portsFolder, const std::string& name)
{
    link = portsFolder / name;
    std::filesystem::create_symlink (slave, link);
}

void PtyPeer::send (const Bytes& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        // Writes can be partial, so the loop resumes from the offset reached so far.
        const auto n = ::write (master, bytes.data() + sent, bytes.size() - sent);
        if (n > 0)
        {
            sent += static_cast<std::size_t> (n);
            continue;
        }
        // Any other error records a non-fatal gtest failure and leaves the rest unsent.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
        {
            ADD_FAILURE() << "the pseudo-terminal refused bytes: errno " << errno;
            return;
        }
        // EAGAIN, EINTR or a zero-byte write waits up to 100 ms for room, then retries.
        pollfd entry { master, POLLOUT, 0 };
        ::poll (&entry, 1, 100);
    }
}

Bytes PtyPeer::receive (std::size_t n, std::chrono::milliseconds timeout)
{
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between 20 ms polls, so the call can overrun it by about one
    // slice.
    while (bytes.size() < n && std::chrono::steady_clock::now() < deadline)
    {
        pollfd entry { master, POLLIN, 0 };
        if (::poll (&entry, 1, 20) <= 0)
            continue;
        uint8_t chunk[4096];
        // Reading at most the missing count means the result never exceeds n; anything further
        // stays queued on the master.
        const auto n_read = ::read (master, chunk, std::min (sizeof chunk, n - bytes.size()));
        if (n_read > 0)
            bytes.insert (bytes.end(), chunk, chunk + n_read);
        else
            std::this_thread::sleep_for (5ms);
    }
    return bytes;
}

InputWatch::InputWatch (const PtyPeer& peer)
    : fd (::open (peer.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
    if (fd < 0)
        throw std::runtime_error ("the line cannot be watched");
}

InputWatch::~InputWatch()
{
    ::close (fd);
}

int InputWatch::waiting() const
{
    int count = 0;
    // FIONREAD on the slave reports its input queue, which every open of that slave shares,
    // including the port's.
    return ::ioctl (fd, FIONREAD, &count) == 0 ? count : -1;
}

bool InputWatch::waitUntilWaiting (std::size_t count, std::chrono::milliseconds timeout) const
{
    return waitFor ([this, count] { return waiting() >= static_cast<int> (count); }, timeout);
}

Bytes PtyPeer::receiveUntilQuiet (std::chrono::milliseconds quiet)
{
    Bytes bytes;
    // Stops at the first poll of length quiet that sees no data, so with 200 ms the call returns
    // about 200 ms after the last byte.
    while (readSome (master, bytes, quiet))
    {
    }
    return bytes;
}

void PtyPeer::hangUp()
{
    // Resetting to -1 makes a second call, such as the one from the destructor, do nothing.
    if (master >= 0)
        ::close (master);
    master = -1;
}

std::optional<Frame> receiveFrame (PtyPeer& peer, std::chrono::milliseconds timeout)
{
    Bytes buffer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Frame frame;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (parseFrame (buffer, frame) > 0)
            return frame;
        // Parsing happens before each read, and once more after the loop, so bytes from the last
        // read before the deadline still count.
        readSome (peer.masterFd(), buffer, 20ms);
    }
    if (parseFrame (buffer, frame) > 0)
        return frame;
    return std::nullopt;
}

Bytes frameBytes (uint16_t code, const Bytes& payload, std::optional<uint32_t> checksum)
{
    Bytes out;
    out.reserve (payload.size() + 12);
    for (uint8_t b : { uint8_t { 0x67 }, uint8_t { 0x45 }, uint8_t { 0x23 }, uint8_t { 0x01 },
                       static_cast<uint8_t> (code), static_cast<uint8_t> (code >> 8),
                       static_cast<uint8_t> (payload.size()), static_cast<uint8_t> (payload.size() >> 8) })
        out.push_back (b);
    for (uint8_t b : payload)
        out.push_back (b);
    // An explicit checksum is written even when the payload is empty. Otherwise the zlib CRC of
    // the payload follows it, low byte first.
    if (! payload.empty() || checksum)
    {
        const uint32_t crc = checksum ? *checksum : referenceCrc (payload);
        for (int i = 0; i < 4; ++i)
            out.push_back (static_cast<uint8_t> (crc >> (8 * i)));
    }
    return out;
}

Bytes statusBytes (uint16_t code)
{
    // No payload and no checksum: an 8-byte frame.
    return frameBytes (code, {});
}

uint32_t referenceCrc (const Bytes& bytes)
{
    // crc32 with a null buffer returns zlib's starting value, which seeds the real computation.
    return static_cast<uint32_t> (::crc32 (::crc32 (0L, Z_NULL, 0), bytes.data(), static_cast<uInt> (bytes.size())));
}

uint32_t little32 (const Bytes& bytes, std::size_t at)
{
    // bytes.at throws std::out_of_range past the end; parseFrame checks sizes first, so it never
    // reaches that.
    return static_cast<uint32_t> (bytes.at (at)) | static_cast<uint32_t> (bytes.at (at + 1)) << 8
           | static_cast<uint32_t> (bytes.at (at + 2)) << 16 | static_cast<uint32_t> (bytes.at (at + 3)) << 24;
}

uint16_t little16 (const Bytes& bytes, std::size_t at)
{
    // Low byte first: {0x34, 0x12} gives 0x1234.
    return static_cast<uint16_t> (bytes.at (at) | bytes.at (at + 1) << 8);
}

OpenWatch::OpenWatch (const std::string& path)
{
    fd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch (fd, path.c_str(), IN_OPEN | IN_CLOSE) < 0)
        throw std::runtime_error ("cannot watch " + path);
}

OpenWatch::~OpenWatch()
{
    ::close (fd);
}

void OpenWatch::collect()
{
    alignas (inotify_event) char buffer[4096];
    for (;;)
    {
        // The descriptor is nonblocking, so reading stops once the queue is empty (or on error).
        const auto n = ::read (fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (auto* p = buffer; p < buffer + n;)
        {
            // Only the watched file or folder itself; not the files in a watched folder.
            const auto* event = reinterpret_cast<const inotify_event*> (p);
            if ((event->mask & IN_OPEN) != 0 && event->len == 0)
                ++opened;
            if ((event->mask & IN_CLOSE) != 0 && event->len == 0)
                ++closed;
            // Events vary in length: each is the fixed header plus a name of len bytes.
            p += sizeof (inotify_event) + event->len;
        }
    }
}

int OpenWatch::opens()
{
    collect();
    return opened;
}

int OpenWatch::closes()
{
    collect();
    return closed;
}

ScriptedDevice::ScriptedDevice (Script scriptToRun)
    : script (std::move (scriptToRun))
{
    thread = std::thread ([this]
    {
        Bytes buffer;
        std::size_t index = 0;
        while (running)
        {
            Frame frame;
            // A frame already in the buffer is handled before reading more, so back-to-back frames
            // are each answered in order.
            const auto used = parseFrame (buffer, frame);
            if (used == 0)
            {
                // The 20 ms slice bounds how long the destructor's join waits while the line is
                // idle.
                readSome (pty.masterFd(), buffer, 20ms);
                continue;
            }
            buffer.erase (buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t> (used));
            {
                // Recording happens under the mutex that frames() takes, and the lock is released
                // before the script runs.
                const std::lock_guard<std::mutex> lock (mutex);
                received.push_back (frame);
            }
            if (const auto reply = script (frame, index++))
                pty.send (*reply);
        }
    });
}

ScriptedDevice::~ScriptedDevice()
{
    running = false;
    thread.join();
}

std::vector<Frame> ScriptedDevice::frames()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return received;
}

ChatteringLine::ChatteringLine (std::chrono::milliseconds period, std::string text)
{
    thread = std::thread ([this, period, bytes = Bytes (text.begin(), text.end())]
    {
        auto next = std::chrono::steady_clock::now();
        while (running)
        {
            // Whatever the buffers take; a line that nobody reads just loses its sentences.
            [[maybe_unused]] const auto written = ::write (pty.masterFd(), bytes.data(), bytes.size());
            // next advances by the period from its previous value, not from now, so a slow write
            // does not push later sentences back.
            next += period;
            Bytes dropped;
            while (running && std::chrono::steady_clock::now() < next)
                readSome (pty.masterFd(), dropped, 10ms);
        }
    });
}

ChatteringLine::~ChatteringLine()
{
    stop();
}

void ChatteringLine::stop()
{
    running = false;
    // The joinable check lets stop run again from the destructor after an explicit call.
    if (thread.joinable())
        thread.join();
}
} // namespace device_testing
