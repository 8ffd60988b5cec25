#include "platform/RegularFileDescriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform
{
namespace
{
RegularFileRefusal judge (const struct stat& info, std::uintmax_t largestSize)
{
    if (! S_ISREG (info.st_mode))
        return RegularFileRefusal::notRegular;
    if (static_cast<std::uintmax_t> (info.st_size) > largestSize)
        return RegularFileRefusal::tooLarge;
    return RegularFileRefusal::none;
}
} // namespace

RegularFileOpening openRegularDescriptor (const char* path, std::uintmax_t largestSize)
{
    RegularFileOpening opening;
    auto cannotOpen = [&opening] {
        opening.error = errno;
        opening.refusal = RegularFileRefusal::cannotOpen;
        return opening;
    };

    // Opening a device can act on it (a serial port resets the board behind it): look first.
    if (::stat (path, &opening.info) != 0)
        return cannotOpen();
    if (opening.refusal = judge (opening.info, largestSize); opening.refusal != RegularFileRefusal::none)
        return opening;

    // The entry may have been replaced since: open without waiting and look again.
    const int fd = ::open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return cannotOpen();
    if (::fstat (fd, &opening.info) != 0)
    {
        cannotOpen();
        ::close (fd);
        return opening;
    }
    if (opening.refusal = judge (opening.info, largestSize); opening.refusal != RegularFileRefusal::none)
    {
        ::close (fd);
        return opening;
    }

    // Not waiting mattered only for the open.
    if (const int flags = ::fcntl (fd, F_GETFL); flags >= 0)
        ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK);
    opening.descriptor = fd;
    return opening;
}
} // namespace platform
