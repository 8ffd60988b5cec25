/*
 * Runs one firmware installation from start to finish. It reads the image at the path copied under
 * the lock, then finds a port whose device answers in bootloader mode. A device in application
 * mode is switched over, and the ports are searched again after three seconds. The run then sends
 * a header with the version, size and CRC-32, the blocks in order with progress, and finally the
 * confirm and start commands. Any step that fails publishes its text through fail and ends the run
 * at once.
 */
#include "operations/FirmwareUpdateThread.h"

#include "device/DeviceCommands.h"
#include "device/DeviceFrame.h"
#include "device/DeviceResult.h"
#include "device/PortSearch.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace
{
using namespace std::chrono_literals;

// Gives a switched device time before the ports are listed and searched a second time.
constexpr auto waitAfterSwitching = 3s;
constexpr auto waitBeforeBlock = 500ms;
constexpr auto pauseBetweenSteps = 100ms;
constexpr uint16_t announcedVersionMajor = 1;
constexpr uint16_t announcedVersionMinor = 3;

std::string failureText (const std::string& what, int result)
{
    return what + ". (Error: " + std::to_string (result) + ")";
}
} // namespace

FirmwareUpdateThread::~FirmwareUpdateThread()
{
    // The run uses this object's members, so the destructor waits for it to end before they go.
    waitForRun();
}

void FirmwareUpdateThread::setFirmwarePath (std::filesystem::path path)
{
    const std::lock_guard<std::mutex> lock (mutex);
    firmwarePath = std::move (path);
}

void FirmwareUpdateThread::run()
{
    publishStatus ("Starting update.");

    // The path is copied under the lock, so a setFirmwarePath call from another thread cannot
    // change it during the run.
    std::filesystem::path path;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        path = firmwarePath;
    }

    // Anything at the path that is not a regular file of a size the header can carry, read
    // whole, fails before a port is touched; nothing waits on a named pipe or a terminal
    // there, nor longer than the limit on a mount that stopped answering.
    auto image = platform::readRegularFile (path, largestFirmwareImage, platform::FileWaits (fileWaitLimit()));
    if (! image.has_value())
    {
        fail ("Invalid firmware file.");
        return;
    }
    const std::size_t size = image->size();

    // First pass: a device in its bootloader is used at once; one in application mode is
    // switched and looked for again after the wait.
    bool switched = false;
    // A candidate is taken only when the lambda returns true. A device in application mode is sent
    // toward its bootloader instead, and switched records that a second search is worth making.
    auto port = findAnsweringPort (listSerialPorts(), [&switched] (SerialPort& candidate, uint16_t response) {
                    if (response == DeviceResponse::applicationMode)
                    {
                        enterBootloader (candidate);
                        switched = true;
                    }
                    return response == DeviceResponse::bootloaderMode;
                }).port;

    if (port == nullptr)
    {
        if (! switched)
        {
            fail ("No devices connected.");
            return;
        }

        std::this_thread::sleep_for (waitAfterSwitching);
        port = findAnsweringPort (listSerialPorts(), answersInMode (DeviceResponse::bootloaderMode)).port;
        if (port == nullptr)
        {
            fail ("Device lost.  Please try again.");
            return;
        }
    }

    FirmwareInfo header;
    header.versionMajor = announcedVersionMajor;
    header.versionMinor = announcedVersionMinor;
    // The cast cannot cut the size: the read is bounded by largestFirmwareImage, which stays below
    // 32 bits.
    header.imageSize = (uint32_t) size;
    header.checksum = crc32 (*image);
    if (const int result = startFirmwareTransfer (*port, header); result != DeviceResult::ok)
    {
        fail (failureText ("Error starting firmware transfer", result));
        return;
    }

    // Rounded up: 20,000 bytes gives (20000 + 8191) / 8192 = 3 blocks, the last holding 3,616
    // bytes.
    const std::size_t numBlocks = (size + firmwareBlockBytes - 1) / firmwareBlockBytes;
    for (std::size_t offset = 0; offset < size; offset += firmwareBlockBytes)
    {
        const auto blockNumber = offset / firmwareBlockBytes + 1;
        // Progress is the share sent before this block, so it stays below 100 until the final
        // publish.
        publish ((int) ((uint64_t) offset * 100 / size),
                 "Loading block " + std::to_string (blockNumber) + " of " + std::to_string (numBlocks) + ".", true);
        std::this_thread::sleep_for (waitBeforeBlock);

        const auto first = image->begin() + (std::ptrdiff_t) offset;
        // The last block is cut to what is left of the image.
        const std::vector<uint8_t> block (first, first + (std::ptrdiff_t) std::min (firmwareBlockBytes, size - offset));
        if (const int result = sendFirmwareBlock (*port, (uint32_t) offset, block); result != DeviceResult::ok)
        {
            fail ("Error sending firmware block: " + std::to_string (offset) + ". (Error: " + std::to_string (result) + ")");
            return;
        }
    }

    std::this_thread::sleep_for (pauseBetweenSteps);
    if (const int result = confirmFirmwareTransfer (*port); result != DeviceResult::ok)
    {
        fail (failureText ("Error confirming successful transfer", result));
        return;
    }

    std::this_thread::sleep_for (pauseBetweenSteps);
    if (const int result = startNewFirmware (*port); result != DeviceResult::ok)
    {
        fail (failureText ("Error starting new firmware", result));
        return;
    }

    std::this_thread::sleep_for (pauseBetweenSteps);
    publish (100, "Complete", false);
}
