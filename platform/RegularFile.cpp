#include "platform/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform
{
namespace
{
class RegularFileInputStream : public juce::InputStream
{
public:
    RegularFileInputStream (int descriptor, juce::int64 size) : fd (descriptor), length (size) {}
    ~RegularFileInputStream() override { ::close (fd); }

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length; }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        position = juce::jmax ((juce::int64) 0, newPosition);
        return true;
    }

    int read (void* destination, int maxBytes) override
    {
        int total = 0;
        while (total < maxBytes)
        {
            const auto got = ::pread (fd, static_cast<char*> (destination) + total, (size_t) (maxBytes - total),
                                      (off_t) position);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            total += (int) got;
            position += got;
        }
        return total;
    }

private:
    int fd;
    juce::int64 length;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE (RegularFileInputStream)
};
} // namespace

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

std::unique_ptr<juce::InputStream> openRegularFile (const juce::File& file)
{
    // Opening a device can act on it (a serial port resets the board behind it): look first.
    if (! isRegularFile (file))
        return {};

    // The entry may have been replaced since: open without waiting and look again.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return {};

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return {};
    }
    return std::make_unique<RegularFileInputStream> (fd, (juce::int64) info.st_size);
}
} // namespace platform
