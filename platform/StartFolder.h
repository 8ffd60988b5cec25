#pragma once

#include <filesystem>

namespace platform
{
// The folder the program was started in, as an absolute path: the built-in samples
// ("SampleTracks") and the firmware image ("firmware.bin") are looked up there. It is
// taken from the working directory once, before main runs; later changes of the working
// directory never move it. Empty when the working directory could not be read at start.
std::filesystem::path startFolder();

// Puts the start folder elsewhere (tests that play a program started in a folder of
// their own).
void setStartFolder (std::filesystem::path folder);
} // namespace platform
