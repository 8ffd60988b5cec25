#include "platform/OpenUrl.h"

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

    pid_t pid = 0;
    const int spawned = posix_spawnp (&pid, program.c_str(), &actions, nullptr, argv, environ);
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
