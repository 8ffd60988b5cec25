/*
 * Drives FirmwareUpdateThread against simulated devices linked into a per-test data folder and
 * checks both what the worker publishes and what each device received. Each test writes an image
 * file, runs one worker through runUpdate, then reads the simulator's log of commands and firmware
 * transfers. Faults are injected either into a simulator (a wrong answer code, a stall) or into
 * the image file itself: a directory, a dangling link, a pipe, a terminal, a faulty file system, a
 * sparse oversized file. They check that a failing step ends the run with its own text and that a
 * bad file is refused before any command reaches a port.
 */
#include "tests/operations/FirmwareTestSupport.h"
#include "tests/support/FaultyFileSystem.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace operations_testing;
using devicesim::Fault;
using devicesim::Simulator;
namespace cmd = devicesim::command;

namespace
{
// zlib's CRC-32 seeded with 0, the sum the transfer header's checksum field is compared with; the
// size cast to uInt holds for these images of at most a few megabytes.
uint32_t checksumOf (const std::vector<uint8_t>& bytes)
{
    return (uint32_t) ::crc32 (0L, bytes.data(), (uInt) bytes.size());
}

// What the dialog shows once the device has been found.
Published afterTheSearch (const Published& seen)
{
    // Drops the states published before the device is found, whose count and timing depend on the
    // search, so expected lists start at the first block; any other text stays and must match.
    Published result;
    for (const auto& entry : seen)
        if (entry.second != "Not started." && entry.second != "Starting update.")
            result.push_back (entry);
    return result;
}

class FirmwareUpdate : public ::testing::Test
{
protected:
    std::filesystem::path image (const std::vector<uint8_t>& bytes, const char* name = "firmware.bin")
    {
        // std::ofstream truncates, so a second image under the same name replaces the first.
        return writeImage (data.files() / name, bytes);
    }

    // Owns the folder whose ports/ the simulators link into and whose files() hold the images.
    ScopedDataFolder data;
};
} // namespace

TEST_F (FirmwareUpdate, SendsTheImageInBlocksToADeviceInItsBootloader)
{
    struct Case
    {
        size_t size;
        Published published;
        std::vector<uint32_t> offsets;
    };
    // The expected progress values match bytes already sent times 100 over the image size,
    // truncated: 8192 × 100 / 16384 = 50, and 8192 × 100 / 8193 = 99.98, giving 99. An empty image
    // sends no block and goes straight to Complete.
    const Case cases[] = {
        { 16384, { { 0, "Loading block 1 of 2." }, { 50, "Loading block 2 of 2." }, { 100, "Complete" } }, { 0, 8192 } },
        { 8193, { { 0, "Loading block 1 of 2." }, { 99, "Loading block 2 of 2." }, { 100, "Complete" } }, { 0, 8192 } },
        { 0, { { 100, "Complete" } }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.size);
        const auto bytes = makeImage (c.size);
        // The device on COM2 is already in its bootloader, so the expected commands hold no switch
        // to it.
        Simulator device (data.device (2, devicesim::Mode::bootloader));
        FirmwareUpdateThread worker;
        // Each block's state stands for half a second.
        ProgressRecorder recorder (worker, 5ms);
        EXPECT_EQ (runUpdate (worker, image (bytes)), std::make_pair (100, std::string ("Complete")));
        // The run has ended before stop() is called, so the recorder's last look sees the final
        // state.
        EXPECT_EQ (afterTheSearch (recorder.stop()), c.published);

        const auto transfers = device.firmwareTransfers();
        ASSERT_EQ (transfers.size(), 1u);
        const auto& transfer = transfers[0];
        ASSERT_TRUE (transfer.header.has_value());
        EXPECT_EQ (transfer.header->versionMajor, 1);
        EXPECT_EQ (transfer.header->versionMinor, 3);
        // The header carries the image's size and CRC-32; the two flags that follow are the
        // simulator's own checks of the header bytes.
        EXPECT_EQ (transfer.header->imageSize, c.size);
        EXPECT_EQ (transfer.header->checksum, checksumOf (bytes));
        EXPECT_TRUE (transfer.headerChecksumOk);
        EXPECT_TRUE (transfer.headerZeroFilled);
        EXPECT_EQ (transfer.blockOffsets, c.offsets);
        EXPECT_TRUE (transfer.confirmed);
        EXPECT_TRUE (transfer.started);
        // An empty image sends no block, so there is no received image to compare.
        if (c.size > 0)
        {
            EXPECT_TRUE (transfer.imageChecksumMatches);
            // The device may hold more than the image because the last block is sent whole: an
            // 8193-byte image arrives as two 8192-byte blocks.
            ASSERT_GE (transfer.image.size(), c.size);
            EXPECT_TRUE (std::equal (bytes.begin(), bytes.end(), transfer.image.begin()));
            // The short last block is padded with zeros.
            EXPECT_TRUE (std::all_of (transfer.image.begin() + (std::ptrdiff_t) c.size, transfer.image.end(),
                                      [] (uint8_t b) { return b == 0; }));
        }

        // The exact order: probe, header, one block command per offset, confirmation, start; for
        // the empty image that is four commands.
        const std::vector<uint16_t> expectedCommands = [&c] {
            std::vector<uint16_t> commands { cmd::probe, cmd::firmwareHeader };
            commands.insert (commands.end(), c.offsets.size(), cmd::firmwareBlock);
            commands.push_back (cmd::confirmFirmwareTransfer);
            commands.push_back (cmd::startNewFirmware);
            return commands;
        }();
        EXPECT_EQ (device.commands(), expectedCommands);
    }
}

TEST_F (FirmwareUpdate, AFailingStepEndsTheRunWithItsText)
{
    struct Case
    {
        const char* what;
        size_t size;
        Fault fault;
        const char* status;
        uint16_t lastCommand;
    };
    // The third block of a 20000-byte image starts at 2 × 8192 = 16384, the offset its status
    // names; onNth (3) lets the first two blocks through. The confirmation case uses an empty
    // image, so no block comes before the stalled confirmation.
    const Case cases[] = {
        { "third block", 20000, Fault::wrongCode (cmd::firmwareBlock, 0x2001).onNth (3),
          "Error sending firmware block: 16384. (Error: -7)", cmd::firmwareBlock },
        { "header", 100, Fault::wrongCode (cmd::firmwareHeader, 0x5000),
          "Error starting firmware transfer. (Error: -7)", cmd::firmwareHeader },
        { "confirmation", 0, Fault::stallAfter (cmd::confirmFirmwareTransfer, 5),
          "Error confirming successful transfer. (Error: -6)", cmd::confirmFirmwareTransfer },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Simulator device (data.device (1, devicesim::Mode::bootloader));
        device.addFault (c.fault);
        FirmwareUpdateThread worker;
        // A failed run ends at progress -1 with the failing step's text.
        EXPECT_EQ (runUpdate (worker, image (makeImage (c.size))), std::make_pair (-1, std::string (c.status)));
        EXPECT_FALSE (worker.isRunning());
        // Nothing follows the failed step: no confirmation, no start of the new firmware.
        EXPECT_EQ (device.commands().back(), c.lastCommand);
    }
}

TEST_F (FirmwareUpdate, AnythingButAReadableFileFailsBeforeAnyPortIsTouched)
{
    // A directory under the name an image usually has.
    const auto folder = data.files() / "firmware.bin";
    std::filesystem::create_directory (folder);
    const auto dangling = data.files() / "dangling.bin";
    std::filesystem::create_symlink (data.files() / "nowhere.bin", dangling);
    // A regular file that opens but whose reads fail (EIO at offset 0).
    const auto failingReads = data.files() / "failing.bin";
    std::filesystem::create_symlink ("/proc/self/mem", failingReads);
    // A named pipe, and a link to a serial device, that nothing writes to.
    const auto pipe = data.files() / "pipe.bin";
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    testing_support::SilentTerminal terminal;
    const auto terminalLink = data.files() / "device.bin";
    std::filesystem::create_symlink (terminal.slavePath(), terminalLink);

    // The watchdog frees a read stuck on the pipe or the terminal so a worker that blocks there
    // still lets the test end; hadToRelease records that it had to.
    testing_support::StuckReaderWatchdog watchdog ({ pipe.string() }, { &terminal });
    // The last case is an empty path, a worker given no file at all.
    const std::filesystem::path cases[] = { folder, data.files() / "missing.bin", dangling, failingReads, pipe, terminalLink, {} };
    for (const auto& path : cases)
    {
        SCOPED_TRACE (path.string());
        Simulator device (data.device (1, devicesim::Mode::bootloader));
        FirmwareUpdateThread worker;
        EXPECT_EQ (runUpdate (worker, path), std::make_pair (-1, std::string ("Invalid firmware file.")));
        // No command at all means the file was judged before the search for devices began.
        EXPECT_TRUE (device.commands().empty());
    }
    EXPECT_FALSE (watchdog.hadToRelease()) << "the worker waited on the pipe or the terminal";
}

TEST_F (FirmwareUpdate, WithoutADeviceNothingIsSent)
{
    auto silentOptions = data.device (3);
    // The device answers no probe, so the search finds nothing and the probe is the only command
    // it sees.
    silentOptions.answerProbe = false;
    Simulator silent (silentOptions);

    FirmwareUpdateThread worker;
    EXPECT_EQ (runUpdate (worker, image (makeImage (10))), std::make_pair (-1, std::string ("No devices connected.")));
    EXPECT_EQ (silent.commands(), std::vector<uint16_t> { cmd::probe });
}

TEST_F (FirmwareUpdate, ABootloaderEndsTheSearch)
{
    Simulator bootloader (data.device (1, devicesim::Mode::bootloader));
    Simulator application (data.device (2));

    FirmwareUpdateThread worker;
    // The search stops at the bootloader on COM1: the application on COM2 receives no command, not
    // even a probe, and keeps its application mode.
    EXPECT_EQ (runUpdate (worker, image (makeImage (0))).first, 100);
    EXPECT_EQ (bootloader.firmwareTransfers().size(), 1u);
    EXPECT_TRUE (application.commands().empty());
    EXPECT_EQ (application.mode(), devicesim::Mode::application);
}

TEST_F (FirmwareUpdate, ADeviceSwitchedBeforeABootloaderFurtherOnIsNotWaitedFor)
{
    auto applicationOptions = data.device (1);
    // With a short reboot delay, COM1 would be back in time for any further search, so the single
    // enterBootloader it receives shows the worker went on to COM4 without waiting for it or
    // searching again.
    applicationOptions.rebootDelay = std::chrono::milliseconds (50); // back long before a second pass
    Simulator application (applicationOptions);
    Simulator bootloader (data.device (4, devicesim::Mode::bootloader));

    FirmwareUpdateThread worker;
    EXPECT_EQ (runUpdate (worker, image (makeImage (0))).first, 100);
    EXPECT_EQ (application.commands(), (std::vector<uint16_t> { cmd::probe, cmd::enterBootloader }));
    EXPECT_EQ (bootloader.firmwareTransfers().size(), 1u);
}

TEST_F (FirmwareUpdate, AWorkerMakesOneRun)
{
    Simulator device (data.device (1, devicesim::Mode::bootloader));
    FirmwareUpdateThread worker;
    EXPECT_EQ (worker.getProgress(), 0);
    EXPECT_EQ (worker.getStatus(), "Not started.");
    EXPECT_FALSE (worker.isRunning());

    worker.setFirmwarePath (image (makeImage (100)));
    ASSERT_TRUE (worker.start());
    EXPECT_FALSE (worker.start()); // the block waits half a second
    ASSERT_TRUE (waitUntilFinished (worker));
    EXPECT_EQ (worker.getProgress(), 100);
    // A finished worker refuses another start as well, so the device sees a single transfer.
    EXPECT_FALSE (worker.start());
    EXPECT_EQ (device.firmwareTransfers().size(), 1u);
}

// An image that cannot be read whole (a failing disk, a file cut short, a mount that stopped
// answering) is no image: the run fails before any port is touched, and never waits on the
// file for longer than its limit.
TEST_F (FirmwareUpdate, AnImageThatCannotBeReadWholeIsInvalidBeforeAnyPortIsTouched)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto bytes = makeImage (3u << 20); // several reads

    using File = testing_support::FaultyFileSystem::File;
    struct Case
    {
        const char* what;
        File file;
        std::chrono::milliseconds limit;
    };
    // 2 MiB + 1 lies in the last of the image's three megabytes, so earlier reads succeed before
    // one fails. An hour never ends these runs; only the held case depends on its 500 ms limit.
    const Case cases[] = {
        { "EIO in its last megabyte", { {}, (2u << 20) + 1, std::nullopt, std::nullopt }, 1h },
        { "cut short while it is read", { {}, std::nullopt, std::nullopt, { { 1u << 20, (1u << 20) + 100 } } }, 1h },
        { "held beyond the limit", { {}, std::nullopt, 1u << 20, std::nullopt }, 500ms },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        auto file = c.file;
        // Each case gets its own backing copy and served name, so a file held in one case does not
        // reach the next.
        file.backing = image (bytes, ("backing" + std::to_string (i) + ".bin").c_str());
        const auto name = "firmware" + std::to_string (i) + ".bin";
        const auto path = fileSystem.add (name, file);

        Simulator device (data.device (1, devicesim::Mode::bootloader));
        FirmwareUpdateThread worker;
        worker.setFirmwarePath (path);
        worker.setFileWaitLimit (c.limit);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE (worker.start());
        if (c.file.holdFrom.has_value())
        {
            // While the read is held, the worker is still running and still publishes Starting
            // update., so the file is read before any device is searched for.
            ASSERT_TRUE (fileSystem.waitUntilHeld (name));
            const auto reading = worker.snapshot();
            EXPECT_TRUE (reading.running);
            EXPECT_EQ (reading.status, "Starting update.");
        }
        ASSERT_TRUE (waitUntilFinished (worker));
        EXPECT_EQ (worker.getProgress(), -1);
        EXPECT_EQ (worker.getStatus(), "Invalid firmware file.");
        EXPECT_TRUE (device.commands().empty());
        // Only a short limit is timed: the run must last at least that long, so a worker giving up
        // earlier fails the check.
        if (c.limit < 1h)
        {
            EXPECT_GE (std::chrono::steady_clock::now() - start, c.limit); // the limit given, not a shorter one
        }
        // Lets any read still held on this file return before the next case.
        fileSystem.release (name);
    }
}

// The header carries the image's size in 32 bits: an image larger than that, or than any
// device's flash, is refused from its size, before anything of it is read.
TEST_F (FirmwareUpdate, AnImageTooLargeForItsHeaderIsInvalidFromItsSizeAlone)
{
    struct Case
    {
        const char* what;
        uint64_t size;
        bool taken;
    };
    const Case cases[] = {
        { "beyond 32 bits", (1ull << 32) + 1, false },
        { "one byte over the largest image", largestFirmwareImage + 1, false },
        { "the largest image", largestFirmwareImage, true },
    };
    // Keeps the largest image inside the header's 32 bits, so the third case reaches the header at
    // all.
    static_assert (largestFirmwareImage < (1ull << 32));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Sparse: no disk is filled.
        const auto path = data.files() / "firmware.bin";
        // Removed and recreated so each case starts from an empty file before its size is set.
        std::filesystem::remove (path);
        { std::ofstream create (path); }
        std::filesystem::resize_file (path, c.size);
        // The watch is added after the file is made and sized, so only the worker's opens and
        // reads are reported; nonblocking, so an empty queue makes read return -1 instead of
        // waiting.
        const int watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE (watch, 0);
        ASSERT_GE (::inotify_add_watch (watch, path.c_str(), IN_OPEN | IN_ACCESS), 0);

        Simulator device (data.device (1, devicesim::Mode::bootloader));
        // The header fault ends the accepted largest image at its header, so none of its blocks
        // are sent; the header error shows the image was taken.
        device.addFault (Fault::wrongCode (cmd::firmwareHeader, 0x5000));
        FirmwareUpdateThread worker;
        const auto [progress, status] = runUpdate (worker, path);

        alignas (inotify_event) char events[4096];
        // Any queued event means the worker opened or read the file.
        const bool touched = ::read (watch, events, sizeof (events)) > 0;
        ::close (watch);
        EXPECT_EQ (progress, -1);
        if (! c.taken)
        {
            EXPECT_EQ (status, "Invalid firmware file.");
            EXPECT_FALSE (touched) << "the image was opened or read";
            EXPECT_TRUE (device.commands().empty());
            continue;
        }
        EXPECT_EQ (status, "Error starting firmware transfer. (Error: -7)");
        const auto transfers = device.firmwareTransfers();
        ASSERT_EQ (transfers.size(), 1u);
        ASSERT_TRUE (transfers[0].header.has_value());
        // The header carries the full size, so the size was not cut to fit its field.
        EXPECT_EQ (transfers[0].header->imageSize, largestFirmwareImage);
    }
}
