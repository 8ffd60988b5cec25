#include "platform/DisplayLoss.h"

#include <cstdio>
#include <dlfcn.h>
#include <iostream>
#include <unistd.h>

// Xlib as the framework reaches it: loaded at run time, never linked. Only the handler
// setter is needed, whose types are these.
struct _XDisplay;

namespace platform
{
namespace
{
using IOErrorHandler = int (*) (_XDisplay*);
using SetIOErrorHandler = IOErrorHandler (*) (IOErrorHandler);

SetIOErrorHandler setter = nullptr;
IOErrorHandler previous = nullptr;
std::function<void()> currentAction;
bool actionRunning = false;

[[noreturn]] void endProcess()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush (nullptr);
    ::_exit (DisplayLossAction::displayLossExitStatus);
}

int onDisplayLost (_XDisplay*)
{
    // Once: a break found again by something the action does ends the process there.
    if (currentAction && ! actionRunning)
    {
        actionRunning = true;
        currentAction();
    }
    endProcess();
}

SetIOErrorHandler findSetter()
{
    // The library the framework already loaded; none is loaded here.
    void* xlib = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (xlib == nullptr)
        return nullptr;
    auto* found = reinterpret_cast<SetIOErrorHandler> (::dlsym (xlib, "XSetIOErrorHandler"));
    ::dlclose (xlib); // the framework still holds it
    return found;
}
} // namespace

DisplayLossAction::DisplayLossAction (std::function<void()> action)
{
    setter = findSetter();
    if (setter == nullptr)
        return;
    currentAction = std::move (action);
    actionRunning = false;
    previous = setter (onDisplayLost);
    isInstalled = true;
}

DisplayLossAction::~DisplayLossAction()
{
    if (! isInstalled)
        return;
    // Back to the handler that was in place, unless someone replaced ours meanwhile.
    const auto current = setter (previous);
    if (current != onDisplayLost)
        setter (current);
    currentAction = nullptr;
    previous = nullptr;
}
} // namespace platform
