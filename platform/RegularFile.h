#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace platform
{
// True for a regular file, after following symbolic links: not a folder, named pipe,
// socket or device node.
bool isRegularFile (const juce::File& file);

// A stream over the file when it is a regular file (after following symbolic links), else
// nullptr. Nothing else is ever opened, and the open never waits: a named pipe that has
// taken a file's place is refused, not read.
std::unique_ptr<juce::InputStream> openRegularFile (const juce::File& file);
} // namespace platform
