/*
 * Wraps posix_spawnp to start a program, setting its descriptors, environment and SIGPIPE
 * disposition through spawn file actions and attributes, and reaps children with a detached
 * waiting thread. Argument and environment strings are copied and turned into null-terminated
 * char* arrays that must outlive the spawn call.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform
{
namespace
{
// An entry without '=' counts as its whole text as a name.
std::string nameOf (const std::string& entry)
{
    return entry.substr (0, entry.find ('='));
}

// Ours, with the given entries replacing those of the same name.
std::vector<std::string> environmentWith (const std::vector<std::string>& entries)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string own = *entry;
        bool replaced = false;
        // With ours holding PATH=/bin and HOME=/h and entries {WINDOWID=5, HOME=/x}, the result is
        // PATH=/bin, WINDOWID=5, HOME=/x: our unreplaced entries come first, then all given ones.
        for (const auto& given : entries)
            replaced = replaced || nameOf (given) == nameOf (own);
        if (! replaced)
            result.push_back (own);
    }
    result.insert (result.end(), entries.begin(), entries.end());
    return result;
}

// The pointers point into the strings' buffers, so those strings must stay alive and unchanged
// until the pointers are used; the trailing nullptr ends the array as exec requires.
std::vector<char*> pointersTo (std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& text : strings)
        pointers.push_back (text.data());
    pointers.push_back (nullptr);
    return pointers;
}
} // namespace

pid_t startChild (const std::string& program, const std::vector<std::string>& arguments, const ChildOptions& options)
{
    // Copied because pointersTo needs writable strings, while posix_spawnp takes argv as char*.
    auto argumentCopies = arguments;
    auto argv = pointersTo (argumentCopies);
    auto environmentCopies = options.environment.empty() ? std::vector<std::string>() : environmentWith (options.environment);
    auto envp = pointersTo (environmentCopies);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init (&actions) != 0)
        return -1;
    bool prepared = true;
    if (options.standardOutput >= 0)
        prepared = prepared && posix_spawn_file_actions_adddup2 (&actions, options.standardOutput, STDOUT_FILENO) == 0;
    if (options.discardErrors)
        prepared = prepared && posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    // File actions run in order, so descriptors from 3 upward are closed in the child after the
    // dup2 onto standard output has been made.
    prepared = prepared && posix_spawn_file_actions_addclosefrom_np (&actions, 3) == 0;

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init (&attributes) != 0)
    {
        posix_spawn_file_actions_destroy (&actions);
        return -1;
    }
    // An ignored signal stays ignored across exec, so SIGPIPE is explicitly set back to its
    // default in the child.
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    // Any failed step leaves prepared false, and then nothing is spawned.
    prepared = prepared && posix_spawnattr_setsigdefault (&attributes, &defaults) == 0
               && posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF) == 0;

    pid_t pid = -1;
    if (prepared)
    {
        char** childEnvironment = options.environment.empty() ? environ : envp.data();
        // A name with a slash is taken as the path itself.
        if (posix_spawnp (&pid, program.c_str(), &actions, &attributes, argv.data(), childEnvironment) != 0)
            pid = -1;
    }
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    return pid;
}

void reapInBackground (pid_t child)
{
    try
    {
        std::thread ([child] {
            int status = 0;
            // Retries only on EINTR; any other failure ends the thread.
            while (waitpid (child, &status, 0) < 0 && errno == EINTR)
            {
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to wait with: the child stays a zombie until the program ends.
    }
}
} // namespace platform
