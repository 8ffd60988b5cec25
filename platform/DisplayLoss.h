#pragma once

#include <functional>

namespace platform
{
// When the connection to the X display breaks (the X server ends, the session is gone),
// Xlib calls its I/O error handler and then ends the process with exit(): nothing of the
// program's own shutdown runs. While this object lives, its action runs first, on the
// thread whose X call found the break (the message thread, for the framework's calls); the
// handler that was in place before (the framework's) runs after it, and then Xlib ends the
// process as before.
//
// Create it after the framework has installed its own handler, that is once a window
// exists, and on the message thread; one at a time. Nothing happens when the process has
// not loaded Xlib.
class DisplayLossAction
{
public:
    explicit DisplayLossAction (std::function<void()> action);
    ~DisplayLossAction();
    DisplayLossAction (const DisplayLossAction&) = delete;
    DisplayLossAction& operator= (const DisplayLossAction&) = delete;

    // Whether the action is in place (Xlib is loaded).
    bool installed() const { return isInstalled; }

private:
    bool isInstalled = false;
};
} // namespace platform
