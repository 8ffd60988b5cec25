#pragma once

#include <functional>

namespace platform
{
// When the connection to the X display breaks (the X server ends, the session is gone),
// Xlib calls its I/O error handler and, once that returns, ends the process with exit():
// nothing of the program's own end runs, and the statics that its other threads still use
// are destroyed under them. While this object lives, a break runs its action instead, on
// the thread whose X call found it (the message thread, for the framework's calls), and
// then ends the process with displayLossExitStatus at once: nothing returns into Xlib or
// the framework, neither of which can go on without the display, and no static object is
// destroyed while other threads run.
//
// Create it once the framework has opened the display, on the message thread; one at a
// time. Nothing happens when the process has not loaded Xlib.
class DisplayLossAction
{
public:
    static constexpr int displayLossExitStatus = 1; // as Xlib ends the process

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
