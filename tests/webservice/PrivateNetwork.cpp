/*
 * Linux-only setup that moves a test process into its own mount, network and host-name namespaces.
 * whyNoPrivateNetwork checks for root and then tries unshare in a forked child, so the caller
 * itself is left unchanged. enterPrivateNetwork changes the calling process: it makes its mounts
 * private, mounts a tmpfs on /tmp, lays the given file contents over system paths by
 * bind-mounting, and brings the loopback interface up. Each function returns an empty string on
 * success, or otherwise a description that includes the errno text.
 */
#include "tests/webservice/PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace webservice_testing
{
namespace
{
constexpr int namespaces = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS;

std::string failed (const std::string& what)
{
    // errno is read right after the call that failed, before anything else can overwrite it.
    return what + ": " + std::strerror (errno);
}

std::string bringLoopbackUp()
{
    const int control = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        return failed ("socket");
    ifreq request {};
    std::strncpy (request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl (control, SIOCGIFFLAGS, &request) != 0)
        error = failed ("reading the loopback's flags");
    else
    {
        // The current flags are read first and IFF_UP is added to them, so the interface's other
        // flags are kept.
        request.ifr_flags = static_cast<short> (request.ifr_flags | IFF_UP);
        if (::ioctl (control, SIOCSIFFLAGS, &request) != 0)
            error = failed ("bringing the loopback up");
    }
    ::close (control);
    return error;
}
} // namespace

std::string whyNoPrivateNetwork()
{
    if (::geteuid() != 0)
        return "private network namespaces need root (CI runs as root)";
    const pid_t child = ::fork();
    if (child < 0)
        return failed ("fork");
    if (child == 0)
        ::_exit (::unshare (namespaces) == 0 ? 0 : 1);
    int status = 0;
    if (::waitpid (child, &status, 0) != child || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        return "this kernel does not let root make private mount, network and host-name namespaces";
    return {};
}

std::string enterPrivateNetwork (const std::map<std::string, std::string>& systemFiles)
{
    if (::unshare (namespaces) != 0)
        return failed ("unshare");
    // Making every mount recursively private stops the mounts below from propagating back to the
    // mount namespace the process came from.
    if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed ("making the mounts private");
    // Mode 1777 makes the new /tmp writable by everyone, with the sticky bit set.
    if (::mount ("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return failed ("mounting a tmpfs on /tmp");

    int count = 0;
    for (const auto& [path, text] : systemFiles)
    {
        // Replacement files are numbered in the map's key order, so two entries become
        // /tmp/.system-file-0 and /tmp/.system-file-1.
        const auto replacement = "/tmp/.system-file-" + std::to_string (count++);
        {
            std::ofstream out (replacement, std::ios::binary);
            out << text;
            // The stream is flushed and checked, and it closes at the end of its scope, before the
            // file is bind-mounted.
            if (! out.flush())
                return "writing " + replacement + " failed";
        }
        // The bind mount lays the replacement over path, so readers of path in this namespace see
        // text instead.
        if (::mount (replacement.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return failed ("laying a file over " + path);
    }
    return bringLoopbackUp();
}
} // namespace webservice_testing
