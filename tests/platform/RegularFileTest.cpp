/*
 * These tests check which paths open as regular files, including through symbolic links, and how
 * each refusal is reported with its kind, errno and file type. They also check how the resulting
 * streams read, seek and end, with and without read-ahead. A FaultyFileSystem mount injects errors
 * at an offset, holds calls, or cuts files short. Each such fault must be kept by the stream as
 * failure() and error(), never taken for the end of the file. A FileWaits object bounds every wait
 * by a time limit and can be cancelled; it is shared by all streams and reads opened with it, and
 * it covers both reading and closing.
 */
#include "platform/RegularFile.h"
#include "platform/RegularFileDescriptor.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST (RegularFile, OnlyRegularFilesOpenAndNothingWaits)
{
    testing_support::TemporaryFolder folder;
    const auto& root = folder.path();
    // Every name ends in .wav, so the extension decides nothing; only the kind of file found,
    // after links are followed, does.
    std::ofstream (root / "sample.wav") << "RIFF";
    fs::create_directory (root / "folder.wav");
    // Opening a FIFO for reading blocks until a writer appears, so this case hangs the test if the
    // check opens it without guarding against that.
    ASSERT_EQ (::mkfifo ((root / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink (root / "sample.wav", root / "link.wav");
    fs::create_symlink ("/dev/null", root / "device.wav");
    fs::create_symlink (root / "pipe.wav", root / "pipe-link.wav");
    fs::create_symlink (root / "missing.wav", root / "dangling.wav");

    const std::pair<const char*, bool> cases[] = {
        { "sample.wav", true },   { "link.wav", true },          { "folder.wav", false }, { "pipe.wav", false },
        { "device.wav", false },  { "pipe-link.wav", false },    { "dangling.wav", false }, { "missing.wav", false },
    };
    // The three entry points must agree on every case.
    for (const auto& [name, regular] : cases)
    {
        const juce::File file ((root / name).string());
        EXPECT_EQ (platform::isRegularFile (file), regular) << name;
        EXPECT_EQ (platform::openRegularFile (file) != nullptr, regular) << name;
        EXPECT_EQ (platform::readRegularFile (root / name).has_value(), regular) << name;
    }
}

// The one rule under the sample streams, the firmware read and configuration.json: what it
// refuses, and why, is what the configuration tells the user.
TEST (RegularFile, TheDescriptorRuleSaysWhyItRefuses)
{
    using Refusal = platform::RegularFileRefusal;
    testing_support::TemporaryFolder folder;
    const auto& root = folder.path();
    std::ofstream (root / "ten") << "0123456789";
    fs::create_directory (root / "folder");
    ASSERT_EQ (::mkfifo ((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink (root / "ten", root / "link");
    fs::create_symlink ("/dev/null", root / "device");
    fs::create_symlink (root / "missing", root / "dangling");

    // largest is the size limit, error the errno expected when the file cannot be opened, and type
    // the S_IFMT bits expected in info.
    struct Case
    {
        const char* name;
        std::uintmax_t largest;
        Refusal refusal;
        int error;
        mode_t type;
    };
    // The limit is inclusive: "ten" passes with 10 and is refused as tooLarge with 9. In
    // "ten/below", "ten" is a file, so the path gives ENOTDIR.
    const Case cases[] = {
        { "ten", 10, Refusal::none, 0, S_IFREG },
        { "link", 10, Refusal::none, 0, S_IFREG },
        { "ten", 9, Refusal::tooLarge, 0, S_IFREG },
        { "folder", 1u << 20, Refusal::notRegular, 0, S_IFDIR },
        { "pipe", 1u << 20, Refusal::notRegular, 0, S_IFIFO },
        { "device", 1u << 20, Refusal::notRegular, 0, S_IFCHR },
        { "dangling", 1u << 20, Refusal::cannotOpen, ENOENT, 0 },
        { "ten/below", 1u << 20, Refusal::cannotOpen, ENOTDIR, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto opening = platform::openRegularDescriptor ((root / c.name).c_str(), c.largest);
        EXPECT_EQ (opening.refusal, c.refusal);
        // Without an open there is nothing to stat, so only the errno is checked; otherwise info
        // shows what was found, even when it is refused.
        if (c.refusal == Refusal::cannotOpen)
            EXPECT_EQ (opening.error, c.error);
        else
            EXPECT_EQ (opening.info.st_mode & S_IFMT, c.type);
        // Only an accepted file hands back a descriptor.
        EXPECT_EQ (opening.descriptor >= 0, c.refusal == Refusal::none);
        if (opening.descriptor < 0)
            continue;

        // A descriptor of its own, read like any file's: not left non-blocking, closed on exec.
        EXPECT_EQ (::fcntl (opening.descriptor, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE (::fcntl (opening.descriptor, F_GETFD) & FD_CLOEXEC, 0);
        char bytes[16] {};
        // All 10 bytes are read from the start, so nothing has read from the descriptor before it
        // is returned.
        EXPECT_EQ (::read (opening.descriptor, bytes, sizeof (bytes)), 10);
        ::close (opening.descriptor);
    }
}

TEST (RegularFile, StreamReadsSeeksAndEndsLikeTheFile)
{
    testing_support::TemporaryFolder folder;
    std::string bytes;
    for (int i = 0; i < 100000; ++i)
        bytes += (char) (i * 7);
    std::ofstream (folder.path() / "data.bin", std::ios::binary) << bytes;

    // The same checks run with no read-ahead and with a 4096-byte read-ahead.
    for (const int readAhead : { 0, 4096 })
    {
        SCOPED_TRACE (readAhead);
        auto stream = platform::openRegularFile (juce::File ((folder.path() / "data.bin").string()), platform::FileWaits(),
                                                 readAhead);
        ASSERT_NE (stream, nullptr);
        EXPECT_EQ (stream->getTotalLength(), 100000);

        juce::MemoryBlock read;
        stream->readIntoMemoryBlock (read);
        EXPECT_EQ (std::string (static_cast<const char*> (read.getData()), read.getSize()), bytes);
        EXPECT_TRUE (stream->isExhausted());
        EXPECT_EQ (stream->failure(), platform::ReadFailure::none);

        char some[10] {};
        // Only 5 bytes remain after 99,995, so the read returns 5 and not 10.
        ASSERT_TRUE (stream->setPosition (99995));
        EXPECT_EQ (stream->read (some, 10), 5);
        EXPECT_EQ (std::string (some, 5), bytes.substr (99995));
        // Seeking back after the end works; after bytes 12 to 21, readByte goes on from 22, which
        // leaves the stream short of its end.
        ASSERT_TRUE (stream->setPosition (12));
        EXPECT_EQ (stream->getPosition(), 12);
        EXPECT_EQ (stream->read (some, 10), 10);
        EXPECT_EQ (std::string (some, 10), bytes.substr (12, 10));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ ((char) stream->readByte(), bytes[(size_t) (22 + i)]);
        EXPECT_FALSE (stream->isExhausted());
        EXPECT_EQ (stream->failure(), platform::ReadFailure::none);
    }
}

namespace
{
using platform::ReadFailure;
using namespace std::chrono_literals;

// The first term repeats every 256 bytes; the i >> 9 term changes the bytes from one 512-byte
// block to the next.
std::string pattern (size_t size)
{
    std::string bytes (size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (char) ((i * 131 + 7) ^ (i >> 9));
    return bytes;
}

// A file of the pattern's bytes in the folder.
std::filesystem::path patternFile (const testing_support::TemporaryFolder& folder, const char* name, size_t size)
{
    const auto path = folder.path() / name;
    std::ofstream (path, std::ios::binary) << pattern (size);
    return path;
}

// Reads the stream to its end in steps of 3,000 bytes, as a reader does.
std::string readAll (juce::InputStream& stream)
{
    std::string read;
    char step[3000];
    // The loop stops at the first read that returns 0, which is also what a failed read returns;
    // only failure() tells the two apart.
    while (const int got = stream.read (step, sizeof (step)))
        read.append (step, (size_t) got);
    return read;
}
} // namespace

// A read that fails midway, or finds the file cut short, or is held by a mount that stopped
// answering, is a failure the stream keeps: never the end of the file, never zeros.
TEST (RegularFile, AReadThatFailsIsKeptAndNeverTakenForTheEnd)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    testing_support::TemporaryFolder folder;
    const auto bytes = pattern (200000);
    const auto backing = folder.path() / "data.bin";
    std::ofstream (backing, std::ios::binary) << bytes;

    struct Case
    {
        const char* what;
        testing_support::FaultyFileSystem::File file;
        std::chrono::milliseconds limit;
        ReadFailure failure;
        int error;
    };
    // Each file names its backing, then the offset of an injected EIO, the offset where reads are
    // held, and a cut given as {offset reached, new size}.
    const Case cases[] = {
        { "EIO from 100,000 on", { backing, 100000, std::nullopt, std::nullopt }, 1h, ReadFailure::systemError, EIO },
        { "cut short to 70,000 when read at 100,000", { backing, std::nullopt, std::nullopt, { { 100000, 70000 } } }, 1h,
          ReadFailure::endedEarly, 0 },
        { "held at 100,000 beyond the limit", { backing, std::nullopt, 100000, std::nullopt }, 300ms, ReadFailure::tooSlow, 0 },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        for (const int readAhead : { 0, 65536 })
        {
            SCOPED_TRACE (readAhead);
            // The backing is written afresh each round because the cut case leaves it shorter.
            std::ofstream (backing, std::ios::binary | std::ios::trunc) << bytes;
            const auto name = "file" + std::to_string (i) + "-" + std::to_string (readAhead);
            const auto path = fileSystem.add (name, c.file);
            auto stream = platform::openRegularFile (juce::File (path.string()), platform::FileWaits (c.limit), readAhead);
            ASSERT_NE (stream, nullptr);
            ASSERT_EQ (stream->failure(), ReadFailure::none);
            EXPECT_EQ (stream->getTotalLength(), 200000);

            const auto start = std::chrono::steady_clock::now();
            const auto read = readAll (*stream);
            // A tooSlow failure must come only after the whole limit has passed; the other cases
            // have no lower bound.
            EXPECT_GE (std::chrono::steady_clock::now() - start, c.failure == ReadFailure::tooSlow ? c.limit : 0ms);

            EXPECT_EQ (stream->failure(), c.failure);
            EXPECT_EQ (stream->error(), c.error);
            // What was read is the file's, and nothing comes after the failure.
            EXPECT_LT (read.size(), 100000u);
            EXPECT_EQ (read, bytes.substr (0, read.size()));
            EXPECT_TRUE (stream->isExhausted());
            char more[16];
            EXPECT_EQ (stream->read (more, sizeof (more)), 0);
            // Seeking back to 0 does not clear a kept failure: reads still return nothing.
            ASSERT_TRUE (stream->setPosition (0));
            EXPECT_EQ (stream->read (more, sizeof (more)), 0);

            // A held call was left to the stream's thread: it ends by itself once let go.
            stream.reset();
            fileSystem.release (name);
            EXPECT_TRUE (fileSystem.waitUntilClosed (name));
        }
    }
}

TEST (RegularFile, CancellingTheWaitsEndsAHeldReadAtOnce)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    testing_support::TemporaryFolder folder;
    const auto backing = patternFile (folder, "data.bin", 10000);
    // Reads are held from offset 0, so the very first read waits.
    const auto path = fileSystem.add ("held", { backing, std::nullopt, 0, std::nullopt });

    // No limit to speak of: only the cancel can end the read.
    const platform::FileWaits waits (24h);
    auto stream = platform::openRegularFile (juce::File (path.string()), waits);
    ASSERT_NE (stream, nullptr);
    // The cancel comes only once the read is known to be held, so the cancel, and not the open, is
    // what ends it.
    std::thread canceller ([&] {
        if (fileSystem.waitUntilHeld ("held"))
            waits.cancel();
    });
    char some[100];
    // A cancelled read hands out nothing.
    EXPECT_EQ (stream->read (some, sizeof (some)), 0);
    canceller.join();
    EXPECT_EQ (stream->failure(), ReadFailure::cancelled);
    // It ended while the read was still held.
    EXPECT_TRUE (fileSystem.waitUntilHeld ("held", 0ms));

    // Nothing more waits once cancelled: a new file fails at its open.
    std::ofstream (folder.path() / "other.bin") << "other";
    // The cancel stays on the shared FileWaits: a stream opened later starts cancelled, and
    // readRegularFile with a limit of 100 bytes gives nothing.
    auto other = platform::openRegularFile (juce::File ((folder.path() / "other.bin").string()), waits);
    ASSERT_NE (other, nullptr);
    EXPECT_EQ (other->failure(), ReadFailure::cancelled);
    EXPECT_EQ (platform::readRegularFile (folder.path() / "other.bin", 100, waits), std::nullopt);
}

// Closing a file on a mount that stopped answering waits as reading it does: a stream goes
// once the limit has passed, or as soon as its waits are cancelled, with the close still
// held; the thread left with it closes the file once the mount answers.
TEST (RegularFile, AStreamWhoseCloseIsHeldGoesAtItsLimitOrWhenItsWaitsAreCancelled)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    testing_support::TemporaryFolder folder;
    const auto backing = patternFile (folder, "data.bin", 10000);

    struct Case
    {
        const char* what;
        std::chrono::milliseconds limit;
        bool cancelled;
    };
    const Case cases[] = {
        { "the limit passes", 300ms, false },
        { "the waits are cancelled while the close is held", 24h, true },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        const auto name = "closing" + std::to_string (i);
        // No faults at first: the hold comes only after the first read succeeds, so only the close
        // waits.
        const auto path = fileSystem.add (name, { backing, std::nullopt, std::nullopt, std::nullopt });
        const platform::FileWaits waits (c.limit);
        auto stream = platform::openRegularFile (juce::File (path.string()), waits);
        ASSERT_NE (stream, nullptr);
        char some[100];
        ASSERT_EQ (stream->read (some, sizeof (some)), (int) sizeof (some));

        fileSystem.hold (name);
        std::thread canceller;
        if (c.cancelled)
            canceller = std::thread ([&] {
                if (fileSystem.waitUntilHeld (name))
                    waits.cancel();
            });
        const auto start = std::chrono::steady_clock::now();
        // Destroying the stream closes the file; the time it takes is measured here.
        stream.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        if (canceller.joinable())
            canceller.join();

        EXPECT_TRUE (fileSystem.waitUntilHeld (name, 0ms)) << "nothing of the close was held";
        EXPECT_FALSE (fileSystem.gaveUp (name)) << "the stream went only once the file system gave up on the close";
        if (! c.cancelled)
        {
            // Only the limit case has a lower bound; a cancelled close may end at any time after
            // the hold.
            EXPECT_GE (took, c.limit);
        }
        // Letting the close go must let the thread left behind finish closing the file.
        fileSystem.release (name);
        EXPECT_TRUE (fileSystem.waitUntilClosed (name));
    }
}

TEST (RegularFile, AWholeFileIsReadOnlyWhenEveryReadIsWholeAndItsSizeIsWithinTheLimit)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    testing_support::TemporaryFolder folder;
    // 3 MiB takes several reads, so a fault can land after some reads have already succeeded.
    const auto bytes = pattern (3u << 20); // several reads
    const auto backing = folder.path() / "image.bin";
    std::ofstream (backing, std::ios::binary) << bytes;
    const std::vector<uint8_t> whole (bytes.begin(), bytes.end());

    struct Case
    {
        const char* what;
        testing_support::FaultyFileSystem::File file;
        std::uintmax_t largest;
        std::chrono::milliseconds limit;
        bool read;
    };
    // The faults fall at 2 MiB + 5 (EIO, in the last megabyte), at 1 MiB (held, with a 300 ms
    // limit) and at 1 MiB (cut to 1 MiB when read there); a limit of one byte below the size must
    // be refused.
    const Case cases[] = {
        { "whole", { backing, std::nullopt, std::nullopt, std::nullopt }, bytes.size(), 1h, true },
        { "one byte over the limit, told by its size", { backing, std::nullopt, std::nullopt, std::nullopt }, bytes.size() - 1,
          1h, false },
        { "EIO in its last megabyte", { backing, (2u << 20) + 5, std::nullopt, std::nullopt }, bytes.size(), 1h, false },
        { "held beyond the limit", { backing, std::nullopt, 1u << 20, std::nullopt }, bytes.size(), 300ms, false },
        { "cut short while it is read", { backing, std::nullopt, std::nullopt, { { 1u << 20, 1u << 20 } } }, bytes.size(), 1h,
          false },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        std::ofstream (backing, std::ios::binary | std::ios::trunc) << bytes;
        const auto name = "image" + std::to_string (i);
        const auto path = fileSystem.add (name, c.file);

        const auto content = platform::readRegularFile (path, c.largest, platform::FileWaits (c.limit));
        EXPECT_EQ (content.has_value(), c.read);
        if (content.has_value())
        {
            EXPECT_TRUE (*content == whole);
        }
        // A file over the limit must be refused from its size alone, before any open reaches the
        // mount.
        if (c.largest < bytes.size())
        {
            EXPECT_EQ (fileSystem.opens (name), 0) << "refused from its size before it was opened";
        }
        // Held calls are let go so that nothing stays blocked on the mount after the case.
        fileSystem.release (name);
    }
}
