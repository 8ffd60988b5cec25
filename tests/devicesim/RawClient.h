#pragma once

// A minimal serial client for the simulator's tests, in plain POSIX calls: it opens a port
// the way the application does (exclusive, raw, 38400 baud) and moves bytes.

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace devicesim_test
{
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline std::uint32_t zlibCrc (const Bytes& bytes)
{
    return static_cast<std::uint32_t> (::crc32 (::crc32 (0L, Z_NULL, 0), bytes.data(), static_cast<uInt> (bytes.size())));
}

inline void le16 (Bytes& out, std::uint32_t v)
{
    out.push_back (static_cast<std::uint8_t> (v));
    out.push_back (static_cast<std::uint8_t> (v >> 8));
}

inline void le32 (Bytes& out, std::uint32_t v)
{
    le16 (out, v & 0xFFFF);
    le16 (out, v >> 16);
}

inline void leFloat (Bytes& out, float f)
{
    std::uint32_t bits;
    std::memcpy (&bits, &f, 4);
    le32 (out, bits);
}

// A 16-byte text field as the application writes it.
inline void text16 (Bytes& out, const std::string& text)
{
    for (std::size_t i = 0; i < 16; ++i)
        out.push_back (i < 15 && i < text.size() ? static_cast<std::uint8_t> (text[i]) : 0);
}

// 67 45 23 01, code, length, payload, CRC-32 when there is a payload; all little-endian.
inline Bytes frame (std::uint16_t code, const Bytes& payload = {})
{
    Bytes out { 0x67, 0x45, 0x23, 0x01 };
    le16 (out, code);
    le16 (out, static_cast<std::uint32_t> (payload.size()));
    out.insert (out.end(), payload.begin(), payload.end());
    if (! payload.empty())
        le32 (out, zlibCrc (payload));
    return out;
}

class RawClient
{
public:
    explicit RawClient (const std::filesystem::path& port)
    {
        fd = ::open (port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error ("cannot open " + port.string() + ": " + std::strerror (errno));
        if (::flock (fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl (fd, TIOCEXCL) != 0)
            fail ("cannot take the port");
        termios settings {};
        if (::tcgetattr (fd, &settings) != 0)
            fail ("tcgetattr");
        ::cfmakeraw (&settings);
        ::cfsetispeed (&settings, B38400);
        ::cfsetospeed (&settings, B38400);
        settings.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr (fd, TCSANOW, &settings) != 0)
            fail ("tcsetattr");
    }

    ~RawClient() { ::close (fd); }
    RawClient (const RawClient&) = delete;
    RawClient& operator= (const RawClient&) = delete;

    void write (const Bytes& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size())
        {
            const auto n = ::write (fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error ("write failed");
            done += static_cast<std::size_t> (n);
        }
    }

    // Reads until `count` bytes have arrived, the time-out has passed or the line hangs up.
    Bytes read (std::size_t count, std::chrono::milliseconds timeout = 1000ms)
    {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p { fd, POLLIN, 0 };
            if (::poll (&p, 1, static_cast<int> (left)) <= 0)
                break;
            std::uint8_t buffer[4096];
            const auto n = ::read (fd, buffer, std::min (sizeof buffer, count - out.size()));
            if (n <= 0)
            {
                hungUp = true;
                break;
            }
            out.insert (out.end(), buffer, buffer + n);
        }
        return out;
    }

    // A reply of count bytes (waiting generously, as a loaded machine may be slow), and
    // whatever follows it within a short while, which a test expects to be nothing.
    Bytes reply (std::size_t count)
    {
        Bytes out = read (count, std::chrono::milliseconds (3000));
        const Bytes more = read (1, std::chrono::milliseconds (150));
        out.insert (out.end(), more.begin(), more.end());
        return out;
    }

    // Sends a frame and reads the 8-byte status reply.
    Bytes exchange (const Bytes& request)
    {
        write (request);
        return read (8);
    }

    int descriptor() const { return fd; }

    // True once a read has seen the other side go away.
    bool hungUp = false;

private:
    [[noreturn]] void fail (const std::string& what)
    {
        ::close (fd);
        throw std::runtime_error (what + ": " + std::strerror (errno));
    }

    int fd = -1;
};
} // namespace devicesim_test
