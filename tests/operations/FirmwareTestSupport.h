/*
 * Helpers for the firmware tests: makeImage builds a repeatable byte pattern of any size,
 * writeImage stores it as a binary file, and runUpdate drives one worker run from a path to its
 * final (progress, status), the pair each test compares against.
 */
#pragma once

#include "operations/FirmwareUpdateThread.h"
#include "tests/operations/OperationsTestSupport.h"

#include <fstream>
#include <utility>
#include <vector>

namespace operations_testing
{
inline std::vector<uint8_t> makeImage (size_t size)
{
    std::vector<uint8_t> image (size);
    for (size_t i = 0; i < size; ++i)
        image[i] = (uint8_t) ((i * 131 + 7) ^ (i >> 8));
    return image;
}

inline std::filesystem::path writeImage (const std::filesystem::path& path, const std::vector<uint8_t>& image)
{
    std::ofstream out (path, std::ios::binary);
    out.write (reinterpret_cast<const char*> (image.data()), (std::streamsize) image.size());
    return path;
}

// Runs an update of the image at path to its end; returns the final progress and status.
inline std::pair<int, std::string> runUpdate (FirmwareUpdateThread& worker, const std::filesystem::path& path)
{
    worker.setFirmwarePath (path);
    if (! worker.start())
        return { -100, "not started" };
    if (! waitUntilFinished (worker))
        return { -100, "did not end" };
    return { worker.getProgress(), worker.getStatus() };
}

using Published = std::vector<std::pair<int, std::string>>;
} // namespace operations_testing
