#include "platform/QuitSignals.h"
#include "tests/support/ChildRun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

// Each signal is a request the loop hears about, never the end of the process; in a child,
// since the handlers are the process's own.
TEST (QuitSignals, TerminateHangUpAndInterruptBecomeRequestsForTheLoop)
{
    const auto run = testing_support::runInChild ({}, [] () -> std::string {
        const int requests = platform::routeQuitSignals();
        if (requests < 0)
            return "no descriptor";
        if (platform::routeQuitSignals() != requests)
            return "a second call made another descriptor";
        if (platform::takeQuitRequests())
            return "a request before any signal";

        std::string problems;
        for (const int signal : { SIGTERM, SIGHUP, SIGINT, SIGTERM })
        {
            const auto name = std::to_string (signal);
            errno = EDOM;
            ::raise (signal); // the handler runs before raise returns
            if (errno != EDOM)
                problems += "signal " + name + " changed errno\n";
            pollfd readable { requests, POLLIN, 0 };
            if (::poll (&readable, 1, 0) != 1)
                problems += "signal " + name + " left the descriptor unreadable\n";
            if (! platform::takeQuitRequests())
                problems += "signal " + name + " was not taken as a request\n";
            if (platform::takeQuitRequests() || ::poll (&readable, 1, 0) != 0)
                problems += "signal " + name + " was taken twice\n";
        }

        // Several requests before the loop gets to them are one quit.
        ::raise (SIGTERM);
        ::raise (SIGHUP);
        if (! platform::takeQuitRequests() || platform::takeQuitRequests())
            problems += "two requests in a row were not taken at once\n";

        // A full pipe: the handler's write fails (EAGAIN), which must not reach the code it
        // interrupted (a successful write leaves errno alone, so only this shows it). The
        // requests already noted still make a quit.
        const int capacity = ::fcntl (requests, F_SETPIPE_SZ, 4096);
        if (capacity <= 0)
            return problems + "the pipe could not be made small\n";
        int waiting = 0;
        for (int raised = 0; raised < capacity && waiting < capacity; ++raised)
        {
            ::raise (SIGTERM);
            ::ioctl (requests, FIONREAD, &waiting);
        }
        if (waiting != capacity)
            problems += "the pipe did not fill\n";
        for (const int signal : { SIGTERM, SIGHUP, SIGINT })
        {
            errno = EDOM;
            ::raise (signal);
            if (errno != EDOM)
                problems += "signal " + std::to_string (signal) + " with the pipe full changed errno to "
                            + std::to_string (errno) + "\n";
        }
        if (! platform::takeQuitRequests() || platform::takeQuitRequests())
            problems += "a full pipe was not taken as one request\n";
        return problems;
    });
    ASSERT_TRUE (run.ran) << run.output;
    EXPECT_EQ (run.output, "");
}
