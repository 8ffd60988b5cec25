#pragma once

#include "operations/TransferWorker.h"

#include <cstdint>
#include <filesystem>

// The largest image the run takes: far above the flash of any device it updates, well below
// the 32 bits of the size in the header (and of the offsets of the blocks).
inline constexpr std::uintmax_t largestFirmwareImage = 16u * 1024 * 1024;

// Installs a firmware image on the device on a thread of its own: reads the image whole,
// brings the device into its bootloader, sends the header and the image in 8,192-byte
// blocks, has the transfer confirmed and the new firmware started. It publishes a status
// text, a progress (0 to 100, -1 after a failure) and a running flag for its dialog. One
// worker makes one run; its destructor waits for the run to end. The caller pauses the
// device monitor first: the run opens the ports itself.
class FirmwareUpdateThread : public TransferWorker
{
public:
    FirmwareUpdateThread() = default;
    ~FirmwareUpdateThread() override;

    // Call before start.
    void setFirmwarePath (std::filesystem::path path);

private:
    void run() override;

    std::filesystem::path firmwarePath;
};
