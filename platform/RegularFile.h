#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

// Every sample and the firmware image are opened here, by the rule of
// RegularFileDescriptor.h: only regular files are ever opened, and the open never waits.
namespace platform
{
// True for a regular file, after following symbolic links: not a folder, named pipe,
// socket or device node.
bool isRegularFile (const juce::File& file);

// A stream over the file when it is a regular file (after following symbolic links), else
// nullptr. Nothing else is ever opened, and the open never waits: a named pipe that has
// taken a file's place is refused, not read.
std::unique_ptr<juce::InputStream> openRegularFile (const juce::File& file);

// The whole of a regular file (after following symbolic links), read to its end; nothing
// when it is anything else, cannot be opened, or a read fails.
std::optional<std::vector<uint8_t>> readRegularFile (const std::filesystem::path& path);
} // namespace platform
