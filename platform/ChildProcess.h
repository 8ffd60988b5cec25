#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform
{
struct ChildOptions
{
    // Becomes the child's standard output; -1 leaves it ours.
    int standardOutput = -1;
    // Sends the child's standard error to /dev/null instead of ours.
    bool discardErrors = false;
    // "NAME=value" entries put into the child's environment over ours.
    std::vector<std::string> environment;
};

// Starts a program (looked up on the PATH when the name has no slash) with the arguments,
// the first being the program's own name, never through a shell. The child gets none of
// the program's descriptors beyond the standard three (the framework opens some without
// close-on-exec) and SIGPIPE at its usual disposition (the program ignores it). Returns the
// child's process id, or -1 when it could not be started.
pid_t startChild (const std::string& program, const std::vector<std::string>& arguments,
                  const ChildOptions& options = {});

// Has the child waited for on a thread of its own, so that it leaves no zombie behind;
// returns at once.
void reapInBackground (pid_t child);
} // namespace platform
