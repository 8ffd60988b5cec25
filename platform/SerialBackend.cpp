#include "platform/SerialBackend.h"

#include "platform/DataFolder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform
{
namespace
{
bool automaticMappingOn()
{
    const char* value = std::getenv (portsFolderOnlyVariable);
    return value == nullptr || std::string_view (value) != "1";
}

std::filesystem::path automaticDevicePath (const std::filesystem::path& deviceFolder, int number)
{
    if (number <= 64)
        return deviceFolder / ("ttyACM" + std::to_string (number - 1));
    return deviceFolder / ("ttyUSB" + std::to_string (number - 65));
}

// The port number of a device folder entry: ttyACM0-63 are COM1-64, ttyUSB0-63 COM65-128,
// with the numbers written as above (no leading zeros).
std::optional<int> automaticPortNumber (const char* entry)
{
    int first = 0;
    if (std::strncmp (entry, "ttyACM", 6) == 0)
        first = 1;
    else if (std::strncmp (entry, "ttyUSB", 6) == 0)
        first = 65;
    else
        return std::nullopt;

    const char* const digits = entry + 6;
    const auto length = std::strlen (digits);
    if (length == 0 || length > 2 || (length == 2 && digits[0] == '0'))
        return std::nullopt;
    int index = 0;
    for (std::size_t i = 0; i < length; ++i)
    {
        if (digits[i] < '0' || digits[i] > '9')
            return std::nullopt;
        index = index * 10 + (digits[i] - '0');
    }
    if (index > 63)
        return std::nullopt;
    return first + index;
}

bool pathExists (const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat (path.c_str(), &info) == 0;
}

bool entryExists (const std::filesystem::path& path)
{
    struct stat info {};
    return ::lstat (path.c_str(), &info) == 0;
}

std::optional<speed_t> speedFor (int baudRate)
{
    switch (baudRate)
    {
        case 9600:   return B9600;
        case 19200:  return B19200;
        case 38400:  return B38400;
        case 57600:  return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default:     return std::nullopt;
    }
}

void releaseHandle (int fd)
{
    ::ioctl (fd, TIOCNXCL); // exclusive mode can outlive the descriptor on some ttys
    ::close (fd);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, rounded up so a poll never wakes just before it.
int millisecondsUntil (Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds> (left).count();
    return ms > 1000000 ? 1000000 : static_cast<int> (ms);
}

enum class Readiness { ready, timedOut, failed, hungUp };

// Once the deadline has passed it still reports what is ready at once, so that a caller
// that waits before asking takes what has already arrived.
Readiness waitFor (int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        const int timeout = millisecondsUntil (deadline);
        pollfd entry { fd, events, 0 };
        const int r = ::poll (&entry, 1, timeout);
        if (r < 0)
        {
            if (errno == EINTR)
                continue;
            return Readiness::failed;
        }
        if (r == 0)
        {
            if (timeout == 0)
                return Readiness::timedOut;
            continue; // the loop checks the deadline again
        }
        if ((entry.revents & (POLLERR | POLLNVAL)) != 0)
            return Readiness::failed;
        if ((entry.revents & events) != 0)
            return Readiness::ready;
        if ((entry.revents & POLLHUP) != 0)
            return Readiness::hungUp;
    }
}
} // namespace

std::optional<int> serialPortNumber (const std::string& portName)
{
    if (portName.size() < 4 || portName.size() > 6 || portName.compare (0, 3, "COM") != 0 || portName[3] == '0')
        return std::nullopt;

    int number = 0;
    for (std::size_t i = 3; i < portName.size(); ++i)
    {
        const char c = portName[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < firstSerialPortNumber || number > lastSerialPortNumber)
        return std::nullopt;
    return number;
}

std::optional<std::filesystem::path> serialDevicePath (const std::string& portName)
{
    const auto number = serialPortNumber (portName);
    if (! number)
        return std::nullopt;

    auto entry = portsFolder() / portName;
    if (entryExists (entry))
        return entry;
    if (! automaticMappingOn())
        return std::nullopt;
    return automaticDevicePath ("/dev", *number);
}

std::vector<std::string> existingSerialPorts()
{
    return existingSerialPortsIn (portsFolder(), automaticMappingOn() ? "/dev" : "");
}

std::vector<std::string> existingSerialPortsIn (const std::filesystem::path& portsFolder,
                                                const std::filesystem::path& deviceFolder)
{
    std::array<bool, lastSerialPortNumber + 1> hasEntry {};
    std::array<bool, lastSerialPortNumber + 1> exists {};

    std::error_code error;
    for (std::filesystem::directory_iterator it (portsFolder, error), end; ! error && it != end; it.increment (error))
        if (const auto number = serialPortNumber (it->path().filename().string()))
            hasEntry[static_cast<std::size_t> (*number)] = true;
    for (int number = firstSerialPortNumber; number <= lastSerialPortNumber; ++number)
        if (hasEntry[static_cast<std::size_t> (number)])
            exists[static_cast<std::size_t> (number)] = pathExists (portsFolder / ("COM" + std::to_string (number)));

    // One read of the device folder instead of a look-up for each of the 128 paths (the
    // monitor lists the ports every second).
    if (deviceFolder.empty())
    {
        // The automatic mapping is off: no device is looked at.
    }
    else if (DIR* const devices = ::opendir (deviceFolder.c_str()))
    {
        while (const dirent* const entry = ::readdir (devices))
        {
            const auto number = automaticPortNumber (entry->d_name);
            if (! number || hasEntry[static_cast<std::size_t> (*number)])
                continue;
            // A link counts when its target exists, as a look-up of the path would tell.
            struct stat info {};
            exists[static_cast<std::size_t> (*number)] = (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
                                                         || ::fstatat (::dirfd (devices), entry->d_name, &info, 0) == 0;
        }
        ::closedir (devices);
    }
    else
    {
        for (int number = firstSerialPortNumber; number <= lastSerialPortNumber; ++number)
            if (! hasEntry[static_cast<std::size_t> (number)])
                exists[static_cast<std::size_t> (number)] = pathExists (automaticDevicePath (deviceFolder, number));
    }

    std::vector<std::string> names;
    for (int number = firstSerialPortNumber; number <= lastSerialPortNumber; ++number)
        if (exists[static_cast<std::size_t> (number)])
            names.push_back ("COM" + std::to_string (number));
    return names;
}

SerialOpenResult openSerialPort (const std::string& portName, int baudRate)
{
    const auto path = serialDevicePath (portName);
    if (! path)
        return { SerialOpenStatus::cannotOpen, invalidSerialHandle };

    // Non-blocking, so that opening never waits for a carrier; reads and writes wait in poll.
    const int fd = ::open (path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return { SerialOpenStatus::cannotOpen, invalidSerialHandle };

    if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (fd);
        return { SerialOpenStatus::cannotOpen, invalidSerialHandle };
    }

    const auto fail = [fd] (SerialOpenStatus status)
    {
        releaseHandle (fd);
        return SerialOpenResult { status, invalidSerialHandle };
    };

    termios settings {};
    if (::tcgetattr (fd, &settings) != 0)
        return fail (SerialOpenStatus::getLineStateFailed);

    if (::ioctl (fd, TIOCEXCL) != 0)
        return fail (SerialOpenStatus::cannotOpen);

    const auto speed = speedFor (baudRate);
    if (! speed)
        return fail (SerialOpenStatus::setLineStateFailed);

    settings.c_iflag &= ~static_cast<tcflag_t> (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL
                                                | INPCK | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t> (OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t> (ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~static_cast<tcflag_t> (CSIZE | PARENB | CSTOPB);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    if (::cfsetispeed (&settings, *speed) != 0 || ::cfsetospeed (&settings, *speed) != 0
        || ::tcsetattr (fd, TCSANOW, &settings) != 0)
        return fail (SerialOpenStatus::setLineStateFailed);

    // Reads return what has arrived and never block; the time-outs are kept by poll.
    termios timing {};
    if (::tcgetattr (fd, &timing) != 0)
        return fail (SerialOpenStatus::getTimeoutsFailed);
    timing.c_cc[VMIN] = 1;
    timing.c_cc[VTIME] = 0;
    if (::tcsetattr (fd, TCSANOW, &timing) != 0)
        return fail (SerialOpenStatus::setTimeoutsFailed);

    return { SerialOpenStatus::opened, fd };
}

void closeSerialPort (SerialHandle handle, bool discardOutput)
{
    if (handle == invalidSerialHandle)
        return;
    if (discardOutput)
        ::tcflush (handle, TCOFLUSH);
    releaseHandle (handle);
}

SerialTransfer readSerial (SerialHandle handle, void* buffer, std::size_t count, std::size_t capacity,
                           std::size_t& received)
{
    return readSerialUntil (handle, buffer, count, capacity, received,
                            Clock::now() + std::chrono::milliseconds (count + 1000));
}

SerialTransfer readSerialUntil (SerialHandle handle, void* buffer, std::size_t count, std::size_t capacity,
                                std::size_t& received, Clock::time_point deadline, SerialInput input)
{
    capacity = std::max (capacity, count);
    received = 0;
    auto* bytes = static_cast<unsigned char*> (buffer);
    bool hungUp = false;
    // A read that got less than it asked for emptied the input: asking again before
    // waiting would only be told to wait.
    bool waitFirst = input == SerialInput::expectedLater;

    while (received < count)
    {
        if (waitFirst)
        {
            switch (waitFor (handle, POLLIN, deadline))
            {
                case Readiness::ready:    break;
                case Readiness::hungUp:   hungUp = true; break;
                case Readiness::timedOut: return SerialTransfer::timedOut;
                case Readiness::failed:   return SerialTransfer::failed;
            }
        }

        const auto n = ::read (handle, bytes + received, capacity - received);
        if (n > 0)
        {
            received += static_cast<std::size_t> (n);
            waitFirst = true;
            continue;
        }
        if (n == 0)
            return SerialTransfer::failed; // end of file: the line was hung up
        if (errno == EINTR)
        {
            waitFirst = false;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SerialTransfer::failed;
        if (hungUp)
            return SerialTransfer::failed;
        waitFirst = true;
    }
    return SerialTransfer::complete;
}

SerialTransfer writeSerial (SerialHandle handle, const void* bytes, std::size_t count, std::size_t& written)
{
    written = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds (count + 100);
    const auto* data = static_cast<const unsigned char*> (bytes);

    // A write that took less than it was given filled the driver's buffer: the next one
    // waits for room first instead of being refused.
    bool waitFirst = false;
    while (written < count)
    {
        if (waitFirst)
        {
            switch (waitFor (handle, POLLOUT, deadline))
            {
                case Readiness::ready:    break;
                case Readiness::timedOut: return SerialTransfer::timedOut;
                case Readiness::hungUp:
                case Readiness::failed:   return SerialTransfer::failed;
            }
        }

        const auto n = ::write (handle, data + written, count - written);
        if (n > 0)
        {
            written += static_cast<std::size_t> (n);
            waitFirst = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
        {
            waitFirst = false;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return SerialTransfer::failed;
        waitFirst = true;
    }

    // An adapter's driver takes kilobytes before they are on the line (about 4 ms a byte
    // at 38400 baud): the request ends once they have gone out, within the same deadline,
    // so that the wait for the device's reply does not start early.
    for (;;)
    {
        int queued = 0;
        if (::ioctl (handle, TIOCOUTQ, &queued) != 0 || queued <= 0)
            return SerialTransfer::complete;
        if (Clock::now() >= deadline)
            return SerialTransfer::timedOut;
        std::this_thread::sleep_for (std::chrono::milliseconds (std::clamp (queued / 4, 1, 20)));
    }
}

std::optional<std::size_t> serialInputCount (SerialHandle handle)
{
    int waiting = 0;
    if (handle == invalidSerialHandle || ::ioctl (handle, FIONREAD, &waiting) != 0 || waiting < 0)
        return std::nullopt;
    return static_cast<std::size_t> (waiting);
}
} // namespace platform
