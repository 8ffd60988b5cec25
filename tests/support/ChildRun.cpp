/*
 * Runs a test body in a forked child that may first get its own mount namespace, a small tmpfs and
 * another user, and brings the body's text back over a pipe. The child puts one character before
 * what it sends: '+' before the body's result, '-' before a set-up problem, '!' when the body
 * threw. The parent reads until the pipe closes or the deadline passes, kills the child on
 * time-out, always reaps it, and turns the first character into the fields of ChildRun. setUp runs
 * in the child before the body, since it changes that process's namespace and identity for good.
 */
#include "tests/support/ChildRun.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support
{
namespace
{
// One write or failure: the /proc map files take their whole text in a single write.
bool writeText (const char* file, const std::string& text)
{
    const int fd = ::open (file, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write (fd, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    ::close (fd);
    return written;
}

// Writes until all is sent and stops quietly on an error, so the parent then has only what
// arrived.
void report (int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();)
    {
        const auto n = ::write (fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t> (n);
    }
}

// In the child: the mount namespace, the tmpfs and the user; an empty text when all is set.
std::string setUp (const ChildOptions& options)
{
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam ("nobody");
    if (options.unprivileged && root && nobody == nullptr)
        return "there is no user \"nobody\"";

    bool ownNamespace = false; // a user namespace made for the mount: its capabilities go afterwards
    if (options.smallDisk)
    {
        if (root)
        {
            if (::unshare (CLONE_NEWNS) != 0)
                return std::string ("unshare: ") + std::strerror (errno);
        }
        else
        {
            // Read before unshare: inside the new user namespace the ids read as the overflow id
            // until the maps are written.
            const auto uid = std::to_string (::getuid()), gid = std::to_string (::getgid());
            if (::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string ("unshare (user namespace): ") + std::strerror (errno);
            // An ordinary user may write gid_map only once setgroups is denied; each map ties the
            // outer id to the same id inside.
            if (! writeText ("/proc/self/setgroups", "deny") || ! writeText ("/proc/self/uid_map", uid + " " + uid + " 1")
                || ! writeText ("/proc/self/gid_map", gid + " " + gid + " 1"))
                return "the user namespace's maps cannot be written";
            ownNamespace = true;
        }
        // Private and recursive, so the tmpfs mounted below stays in this namespace and never
        // shows on the machine.
        if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string ("making the mounts private: ") + std::strerror (errno);
        // With the default smallDiskBytes of 64 * 1024 this gives "size=65536,mode=0755".
        const auto data = "size=" + std::to_string (options.smallDiskBytes) + ",mode=0755";
        if (::mount ("tmpfs", options.smallDisk->c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
            return std::string ("mounting a tmpfs: ") + std::strerror (errno);
        // Hands the tmpfs to nobody, the user the body will run as.
        if (options.unprivileged && root && ::chown (options.smallDisk->c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
            return std::string ("chown: ") + std::strerror (errno);
    }

    if (options.unprivileged && root)
    {
        // Groups and group come first: once the user is nobody, changing them is no longer
        // allowed.
        if (::setgroups (0, nullptr) != 0 || ::setgid (nobody->pw_gid) != 0 || ::setuid (nobody->pw_uid) != 0)
            return std::string ("dropping privileges: ") + std::strerror (errno);
    }
    else if (ownNamespace)
    {
        // The namespace gave this process every capability over its own mounts and files:
        // back to what an ordinary user may do.
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        // All zero: both 32-bit halves of every capability set are emptied.
        __user_cap_data_struct data[2] {};
        if (::syscall (SYS_capset, &header, data) != 0)
            return std::string ("capset: ") + std::strerror (errno);
    }
    return {};
}
} // namespace

ChildRun runInChild (const ChildOptions& options, const std::function<std::string()>& body)
{
    ChildRun run;
    int channel[2];
    if (::pipe2 (channel, O_CLOEXEC) != 0)
    {
        run.output = "no pipe";
        return run;
    }
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close (channel[0]);
        ::close (channel[1]);
        run.output = "no child process";
        return run;
    }
    if (child == 0)
    {
        ::close (channel[0]);
        // Whatever happens, the child never returns into the test run.
        try
        {
            const auto problem = setUp (options);
            report (channel[1], problem.empty() ? "+" + body() : "-" + problem);
        }
        catch (const std::exception& error)
        {
            report (channel[1], std::string ("!the body threw: ") + error.what());
        }
        catch (...)
        {
            report (channel[1], "!the body threw");
        }
        ::_exit (0);
    }
    ::close (channel[1]);

    // The parent has closed its write end, so a read returns zero once the child has exited and
    // its copy is closed.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + options.deadline;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            run.timedOut = true;
            break;
        }
        pollfd readable { channel[0], POLLIN, 0 };
        const int ready = ::poll (&readable, 1, static_cast<int> (left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue; // the deadline is checked above
        char buffer[4096];
        const auto n = ::read (channel[0], buffer, sizeof (buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero marks the end of the child's text; any other error also ends the reading.
        if (n <= 0)
            break;
        text.append (buffer, static_cast<size_t> (n));
    }
    ::close (channel[0]);
    // Killed only on time-out; waitpid reaps it either way, so no zombie is left.
    if (run.timedOut)
        ::kill (child, SIGKILL);
    int status = 0;
    ::waitpid (child, &status, 0);

    if (run.timedOut)
    {
        run.output = "the child did not end within " + std::to_string (options.deadline.count()) + " ms";
        return run;
    }
    if (text.empty())
    {
        run.output = WIFSIGNALED (status) ? "the child ended by signal " + std::to_string (WTERMSIG (status))
                                          : "the child reported nothing";
        return run;
    }
    if (text[0] == '!')
    {
        run.output = text.substr (1);
        return run;
    }
    if (text[0] == '-')
    {
        // Decided by the user of this process, which the child started as; for root the problem's
        // text is kept behind a prefix.
        run.setUpFailed = ::geteuid() != 0;
        run.output = (run.setUpFailed ? "" : "set-up failed as root: ") + text.substr (1);
        return run;
    }
    run.ran = true;
    run.output = text.substr (1);
    return run;
}
} // namespace testing_support
