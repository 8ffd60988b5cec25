#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace testing_support
{
// A FUSE file system, served by a thread of this process and mounted on a fresh folder for
// the life of the object, whose files read through to real files and misbehave where a test
// says: a read that reaches `failFrom` fails with EIO, as on a failing disk; one that reaches
// `holdFrom` waits, as on a mount that stopped answering, until the test releases it; the
// first one that reaches `cutShort.at` finds the real file truncated to `cutShort.to` bytes
// first, as when an editor saves over a sample while it is read. hold() stops answering
// anything about a file (looking it up, its attributes, opening, reading, closing), as a
// network mount that stopped answering does. Nothing is cached (no attribute or entry
// time-outs, direct reads), so every access reaches the file system: a real file truncated
// meanwhile reads short, and a held file holds whoever touches it, in the kernel.
//
// A request held for `giveUpAfter` is answered then, and gaveUp() tells: code under test
// that failed to give up on it ends, and the test fails instead of hanging.
//
// Mounting needs root. The first mount moves the calling thread (and the threads it starts
// afterwards) into a mount namespace of its own, so that a mount left by a test that died
// goes with its process: make the object before the threads that are to use its files. Should
// the process die with a request held, a process of the object's own aborts the connection,
// or the kernel could never finish ending it.
class FaultyFileSystem
{
public:
    struct CutShort
    {
        std::uint64_t at;
        std::uintmax_t to;
    };

    struct File
    {
        std::filesystem::path backing; // the real file read through
        std::optional<std::uint64_t> failFrom;
        std::optional<std::uint64_t> holdFrom;
        std::optional<CutShort> cutShort;
    };

    explicit FaultyFileSystem (std::chrono::milliseconds giveUpAfter = std::chrono::seconds (20));
    // Answers what is held, then unmounts: a reader still held is let go.
    ~FaultyFileSystem();
    FaultyFileSystem (const FaultyFileSystem&) = delete;
    FaultyFileSystem& operator= (const FaultyFileSystem&) = delete;

    // Whether the file system is mounted; why not, when it is not.
    bool mounted() const;
    const std::string& whyNotMounted() const;

    // Serves the file under the name; its path on the mount.
    std::filesystem::path add (const std::string& name, File file);

    // From now on every request about the file is held, until release().
    void hold (const std::string& name);
    // Answers what is held about the file, in order, and ends its hold (and that of its
    // holdFrom, for every later read).
    void release (const std::string& name);

    // Waits until a request about the file is held; false when none was within the time.
    bool waitUntilHeld (const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds (60));
    // The requests about the file held so far, answered or not.
    int held (const std::string& name) const;
    // Whether a request about the file was held until the file system gave up on it.
    bool gaveUp (const std::string& name) const;

    // Waits until every descriptor open on the file has been closed (and it was opened).
    bool waitUntilClosed (const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds (60));

    // The reads of the file asked for so far, its opens, and its descriptors closed.
    int reads (const std::string& name) const;
    int opens (const std::string& name) const;
    int closes (const std::string& name) const;

    struct Server;

private:
    std::unique_ptr<Server> server;
};
} // namespace testing_support

// Mounting needs root: the test is skipped as another user, and fails when root cannot mount.
#define KOLVEX_REQUIRE_MOUNTED(fileSystem)                                                                   \
    do                                                                                                     \
    {                                                                                                      \
        if (! (fileSystem).mounted() && ::geteuid() != 0)                                                  \
            GTEST_SKIP() << "mounting a FUSE file system needs root: " << (fileSystem).whyNotMounted();    \
        ASSERT_TRUE ((fileSystem).mounted()) << (fileSystem).whyNotMounted();                              \
    } while (false)
