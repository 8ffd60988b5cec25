#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

namespace testing_support
{
// A file system of the test's own (FUSE) for the life of the object: it shows each
// regular file of a folder under its name (not listed), read-only, and can hold every
// request about one of them unanswered (looking it up, its attributes, opening, reading,
// closing), as a network mount that stopped answering does, until the test releases it.
// The thread that reads such a file waits in the kernel, as it would on the real mount.
//
// A request held for giveUpAfter releases its file, so that a test whose code waits on the
// file fails instead of hanging; gaveUp tells.
//
// Needs root and /dev/fuse (CI has both); available() tells whether it is mounted, and
// KOLVEX_REQUIRE_STALLING_MOUNT skips a test without root. The first one in a process moves
// the calling thread (the message thread) into a mount namespace of its own, so that no
// mount outlives the process: only threads started by that thread from then on see it.
// What is still held when the object goes fails at once, and the file system ends with its
// process if the test dies.
class StallingMount
{
public:
    explicit StallingMount (std::chrono::milliseconds giveUpAfter = std::chrono::seconds (20));
    ~StallingMount();
    StallingMount (const StallingMount&) = delete;
    StallingMount& operator= (const StallingMount&) = delete;

    bool available() const { return helper > 0 && problem.empty(); }
    const std::string& whyUnavailable() const { return problem; }

    // Files put here show in the mount at once, under the same names.
    const std::filesystem::path& source() const { return sourceFolder; }
    // The mounted folder.
    const std::filesystem::path& path() const { return mountPoint; }

    // From now on every request about the file is held.
    void stall (const std::string& name);
    // Answers what was held about the file, in order, and ends its stall.
    void release (const std::string& name);
    // How many requests about the file have been held so far.
    int heldCount (const std::string& name);
    // Whether a request about the file was held until the file system gave up on it.
    bool gaveUp (const std::string& name);

private:
    void command (const std::string& line);
    // Reads what the file system said; waits for the line when one is given.
    bool readLines (const std::string& awaited = {});

    std::string problem;
    std::filesystem::path sourceFolder, mountPoint;
    int control = -1;
    int helper = -1;
    std::string pending;
    std::map<std::string, int> held;
    std::set<std::string> givenUp;
};
} // namespace testing_support

// Mounting needs root: the test is skipped as another user, and fails when root cannot mount.
#define KOLVEX_REQUIRE_STALLING_MOUNT(mount)                                                      \
    do                                                                                            \
    {                                                                                             \
        if (! (mount).available() && ::geteuid() != 0)                                            \
            GTEST_SKIP() << "mounting a FUSE file system needs root: " << (mount).whyUnavailable(); \
        ASSERT_TRUE ((mount).available()) << (mount).whyUnavailable();                            \
    } while (false)
