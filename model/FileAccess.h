#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace configuration_file
{
// A configuration file is far smaller: anything larger is not read at all.
constexpr std::uintmax_t largestReadableFile = 256u * 1024 * 1024;

// What reading a configuration file found.
struct FileContent
{
    std::optional<std::string> bytes; // the whole file; nothing when it could not be read
    bool missing = false;             // nothing at the path (a link to nothing counts as nothing)
    std::string problem;              // why there are no bytes, for the user: "is not a regular file"...
};

// Reads a regular file (links followed) whole. Anything else (a folder, a named pipe, a
// device, a socket) is refused without being opened, and the open never waits: an entry
// that turns into something else in between is refused as well. A file larger than
// largestReadableFile is refused without being read.
FileContent readRegularFile (const std::filesystem::path& path);

// Creates the folder and every missing folder above it, each readable by this user alone
// (0700): they hold the user's login data. Folders that exist are left as they are. Throws
// std::filesystem::filesystem_error when one cannot be made, or something else is there.
void createFolders (const std::filesystem::path& folder);

// Writes `bytes` to a new file beside the path, named "<name>.unreadable", or, when that
// name is taken by anything at all, "<name>.unreadable-2", "-3" and so on: nothing there
// is ever replaced or written through. The copy is this user's alone (0600), whatever the
// file's mode, and is flushed to the disk. Gives back its name; throws
// std::filesystem::filesystem_error when it cannot be written whole, and then leaves no
// part of it behind.
std::filesystem::path keepCopy (const std::filesystem::path& path, std::string_view bytes);

// Replaces the file's content with `bytes` so that at every moment the path holds either
// the previous file or the complete new one: the bytes go to a new file in the same folder,
// which is flushed to the disk and then renamed over the path. A symbolic link at the path
// is followed, also when what it names does not exist yet, so the file it points to is
// written and the link stays. The new file is created 0600; an existing file's permission
// bits are kept (set on the new file only after it was created 0600), and a file that
// this user may not write is not replaced; nor is anything that is not a regular file (a
// folder, a named pipe, a device), wherever a link leads. Throws
// std::filesystem::filesystem_error naming the path and the system's reason; the previous
// file is then unchanged and no temporary file remains. After a success, temporary files
// that saves killed at least a minute ago left beside the file are removed.
void replaceFile (const std::filesystem::path& path, std::string_view bytes);
} // namespace configuration_file
