#include "platform/RegularFile.h"

#include "platform/RegularFileDescriptor.h"

#include <cerrno>
#include <new>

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
    const auto opening = openRegularDescriptor (file.getFullPathName().toRawUTF8());
    if (opening.descriptor < 0)
        return {};
    return std::make_unique<RegularFileInputStream> (opening.descriptor, (juce::int64) opening.info.st_size);
}

std::optional<std::vector<uint8_t>> readRegularFile (const std::filesystem::path& path)
{
    const auto opening = openRegularDescriptor (path.c_str());
    if (opening.descriptor < 0)
        return std::nullopt;
    const int fd = opening.descriptor;

    // Read to the end rather than to the size the file reports: some files report none.
    std::optional<std::vector<uint8_t>> content;
    try
    {
        std::vector<uint8_t> bytes;
        bytes.reserve ((std::size_t) opening.info.st_size + (1 << 16));
        for (;;)
        {
            constexpr std::size_t step = 1 << 16;
            const auto had = bytes.size();
            bytes.resize (had + step);
            const auto got = ::read (fd, bytes.data() + had, step);
            if (got < 0 && errno == EINTR)
            {
                bytes.resize (had);
                continue;
            }
            if (got < 0)
                break;
            bytes.resize (had + (std::size_t) got);
            if (got == 0)
            {
                content = std::move (bytes);
                break;
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        content.reset();
    }
    ::close (fd);
    return content;
}
} // namespace platform
