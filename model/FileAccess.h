#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace configuration_file
{
// The whole content of a file; nothing when it does not exist or cannot be opened or read.
std::optional<std::string> readWholeFile (const std::filesystem::path& path);

// The same, saying why there is nothing.
std::optional<std::string> readWholeFile (const std::filesystem::path& path, std::error_code& error);

// Replaces the file's content with `bytes` so that at every moment the path holds either
// the previous file or the complete new one: the bytes go to a new file in the same folder,
// which is flushed to the disk and then renamed over the path. A symbolic link at the path
// is followed, also when what it names does not exist yet, so the file it points to is
// written and the link stays. An existing file's permission bits are kept, and a file that
// this user may not write is not replaced. Throws std::filesystem::filesystem_error naming
// the path and the system's reason; the previous file is then unchanged and no temporary
// file remains. After a success, temporary files that saves killed at least a minute ago
// left beside the file are removed.
void replaceFile (const std::filesystem::path& path, std::string_view bytes);
} // namespace configuration_file
