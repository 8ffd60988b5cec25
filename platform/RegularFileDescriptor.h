#pragma once

#include <cstdint>
#include <limits>

#include <sys/stat.h>

// How every file whose path comes from outside is opened: a sample, the firmware image,
// configuration.json. Opening a named pipe waits for a writer, reading a terminal waits for
// input, and opening a serial device can reset the board behind it: only regular files are
// ever opened, and the open never waits. Nothing but the C library here, so that the
// configuration model opens its file by the same rule as the platform layer.
namespace platform
{
enum class RegularFileRefusal
{
    none,       // opened
    cannotOpen, // the entry could not be looked at or opened: error holds why
    notRegular, // a folder, named pipe, socket or device: info.st_mode tells which
    tooLarge,   // larger than the size allowed
};

struct RegularFileOpening
{
    int descriptor = -1; // open for reading when refusal is none; the caller closes it
    RegularFileRefusal refusal = RegularFileRefusal::cannotOpen;
    int error = 0;       // errno, for cannotOpen
    struct stat info {}; // what the entry said of itself last (its type, its size)
};

// Opens the regular file at the path (symbolic links followed) for reading. Anything else
// is refused without being opened. The entry may be replaced between the look and the
// open: the open never waits and what it opened is looked at once more. A file larger than
// largestSize bytes is refused, at either look. The descriptor closes on exec and reads
// as any file's does.
RegularFileOpening openRegularDescriptor (const char* path,
                                          std::uintmax_t largestSize = std::numeric_limits<std::uintmax_t>::max());
} // namespace platform
