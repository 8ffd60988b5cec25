/*
 * Sets up a FUSE mount that a separate helper program serves, and drives that helper over a socket
 * pair. The constructor checks for root and /dev/fuse, enters a private mount namespace once per
 * process, and makes a fresh source folder and mount point. It then mounts the opened device there
 * and spawns the helper with the device on descriptor 3 and its socket end on descriptor 4,
 * waiting for its "ready" line. stall and release each send one line and wait for "ok". readLines
 * is the only reader of the socket: along the way it counts "held" lines and records "gave up"
 * names for heldCount and gaveUp. Any failure leaves its reason in problem, which makes
 * available() false.
 */
#include "tests/support/StallingMount.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support
{
namespace
{
std::string failure (const char* what)
{
    return std::string (what) + ": " + std::strerror (errno);
}

// Mounts made from here on live and die with this process's namespace.
std::string enterOwnMountNamespace()
{
    // Static, so the unshare and the private remount happen once per process; later mounts reuse
    // the namespace already entered.
    static bool entered = false;
    if (entered)
        return {};
    if (::unshare (CLONE_NEWNS) != 0)
        return failure ("unshare");
    // Recursive private propagation stops mounts made here from reaching the outer namespace, and
    // outer mounts from appearing here.
    if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure ("making the mounts private");
    entered = true;
    return {};
}

std::filesystem::path freshFolder (const char* kind)
{
    std::random_device random;
    for (;;)
    {
        auto folder = std::filesystem::temp_directory_path()
                      / ("kolvex-" + std::string (kind) + "-" + std::to_string (random()) + std::to_string (random()));
        // create_directory returns false when the random name already exists, so the loop draws
        // another pair of numbers.
        if (std::filesystem::create_directory (folder))
            return folder;
    }
}

// Above the descriptors that the file system program takes them as.
int movedHigh (int fd)
{
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at 10 or above. The later adddup2 onto 3
    // and 4 therefore never overwrites a descriptor that is still needed as a source. A -1 passed
    // in comes back as -1.
    const int moved = ::fcntl (fd, F_DUPFD_CLOEXEC, 10);
    ::close (fd);
    return moved;
}
} // namespace

StallingMount::StallingMount (std::chrono::milliseconds giveUpAfter)
{
    if (::geteuid() != 0)
    {
        problem = "not root";
        return;
    }
    if (::access ("/dev/fuse", R_OK | W_OK) != 0)
    {
        problem = failure ("/dev/fuse");
        return;
    }
    problem = enterOwnMountNamespace();
    if (! problem.empty())
        return;

    sourceFolder = freshFolder ("stalling-source");
    mountPoint = freshFolder ("stalling-mount");

    const int fuse = movedHigh (::open ("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (fuse < 0)
    {
        problem = failure ("/dev/fuse");
        return;
    }
    // fd= names the open device that serves the mount. rootmode 40755 is a directory with mode
    // 0755, as the helper reports for its root node. allow_other lets users other than root reach
    // it.
    const auto options = "fd=" + std::to_string (fuse) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
    if (::mount ("kolvex-stalling", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    {
        problem = failure ("mount");
        ::close (fuse);
        return;
    }

    int ends[2] = { -1, -1 };
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    {
        problem = failure ("socketpair");
        ::close (fuse);
        ::umount2 (mountPoint.c_str(), MNT_DETACH);
        return;
    }
    control = movedHigh (ends[0]);
    const int theirs = movedHigh (ends[1]);

    // dup2 in the child clears close-on-exec on 3 and 4, so only those two of the CLOEXEC
    // descriptors survive exec.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_adddup2 (&actions, fuse, 3);
    ::posix_spawn_file_actions_adddup2 (&actions, theirs, 4);
    const std::string program = KOLVEX_STALLING_FS;
    const std::string folderArgument = sourceFolder.string();
    const std::string giveUpArgument = std::to_string (giveUpAfter.count());
    char* arguments[] = { const_cast<char*> (program.c_str()), const_cast<char*> (folderArgument.c_str()),
                          const_cast<char*> (giveUpArgument.c_str()), nullptr };
    pid_t pid = -1;
    const int spawned = ::posix_spawn (&pid, program.c_str(), &actions, nullptr, arguments, environ);
    ::posix_spawn_file_actions_destroy (&actions);
    // From here on only the file system holds the device: its end ends the mount's service.
    ::close (fuse);
    ::close (theirs);
    if (spawned != 0)
    {
        // posix_spawn returns its error instead of setting errno, so the error is copied into
        // errno for failure().
        errno = spawned;
        problem = failure (program.c_str());
        ::umount2 (mountPoint.c_str(), MNT_DETACH);
        return;
    }
    helper = pid;

    // Waits for the helper to answer the kernel's first request; each poll inside waits up to 60
    // s.
    if (! readLines ("ready"))
        problem = "the file system did not start";
}

// The order matters. Closing control ends the helper, whose /dev/fuse closing fails held requests;
// waitpid reaps it; only then is the mount detached and its folder removed.
StallingMount::~StallingMount()
{
    if (control >= 0)
    {
        // Its end fails whatever it still holds: no thread of the test waits on it any longer.
        ::close (control);
    }
    if (helper > 0)
    {
        int status = 0;
        ::waitpid (helper, &status, 0);
    }
    if (! mountPoint.empty())
    {
        ::umount2 (mountPoint.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove (mountPoint, ignored);
    }
    if (! sourceFolder.empty())
    {
        std::error_code ignored;
        std::filesystem::remove_all (sourceFolder, ignored);
    }
}

void StallingMount::stall (const std::string& name)
{
    command ("stall " + name);
}

void StallingMount::release (const std::string& name)
{
    command ("release " + name);
}

// Reads only what has already arrived without waiting, so a test polls this until the count rises.
int StallingMount::heldCount (const std::string& name)
{
    readLines();
    const auto found = held.find (name);
    return found == held.end() ? 0 : found->second;
}

bool StallingMount::gaveUp (const std::string& name)
{
    readLines();
    return givenUp.count (name) != 0;
}

void StallingMount::command (const std::string& line)
{
    if (! available())
        throw std::runtime_error ("no stalling mount: " + problem);
    const auto text = line + "\n";
    // Each line is acknowledged before the next is sent; "held" or "gave up" lines that arrive
    // before the "ok" are recorded on the way.
    if (::write (control, text.data(), text.size()) != (ssize_t) text.size() || ! readLines ("ok"))
        throw std::runtime_error ("the stalling file system did not take \"" + line + "\"");
}

bool StallingMount::readLines (const std::string& awaited)
{
    for (;;)
    {
        for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
        {
            const auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            // rfind with position 0 is a starts-with test; for example, "held a.wav" adds one to
            // held["a.wav"].
            if (line.rfind ("held ", 0) == 0)
                ++held[line.substr (5)];
            else if (line.rfind ("gave up ", 0) == 0)
                givenUp.insert (line.substr (8));
            else if (! awaited.empty() && line == awaited)
                return true;
        }

        // The file system answers at once; without an awaited line only what is there is read.
        pollfd readable { control, POLLIN, 0 };
        // With no awaited line the timeout is 0 and only buffered data is taken; with one, a 60 s
        // silence returns false.
        const int ready = ::poll (&readable, 1, awaited.empty() ? 0 : 60000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return awaited.empty();
        char chunk[512];
        const auto got = ::read (control, chunk, sizeof (chunk));
        // Zero means the helper closed its end.
        if (got <= 0)
            return false;
        pending.append (chunk, (size_t) got);
    }
}
} // namespace testing_support
