#include "platform/OpenUrl.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform
{
void openUrl (const std::string& address)
{
    std::string program = "xdg-open";
    std::string argument = address;
    char* argv[] = { program.data(), argument.data(), nullptr };

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init (&actions) != 0)
        return;
    // The framework opens descriptors without close-on-exec; the browser gets none of them.
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    // We ignore SIGPIPE; the opener and what it starts expect the usual disposition.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init (&attributes) != 0)
    {
        posix_spawn_file_actions_destroy (&actions);
        return;
    }
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned = posix_spawnp (&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    if (spawned != 0)
        return;

    // xdg-open may keep the browser in the foreground until it is closed: it is waited
    // for on a thread of its own, so that it leaves no zombie behind.
    try
    {
        std::thread ([pid] {
            int status = 0;
            while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to wait with: the opener stays a zombie until the program ends.
    }
}
} // namespace platform
