#include "platform/QuitSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace platform
{
namespace
{
int readEnd = -1;
int writeEnd = -1;

void noteQuitRequest (int)
{
    // Only what is safe in a handler: one write, with errno kept for the code it interrupted.
    const int savedErrno = errno;
    const char request = 'q';
    [[maybe_unused]] const auto written = ::write (writeEnd, &request, 1); // a full pipe holds enough requests
    errno = savedErrno;
}
} // namespace

int routeQuitSignals()
{
    if (readEnd >= 0)
        return readEnd;

    int ends[2];
    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    readEnd = ends[0];
    writeEnd = ends[1];

    struct sigaction action {};
    action.sa_handler = noteQuitRequest;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : { SIGTERM, SIGHUP, SIGINT })
        ::sigaction (signal, &action, nullptr);
    return readEnd;
}

bool takeQuitRequests()
{
    if (readEnd < 0)
        return false;
    bool noted = false;
    char buffer[64];
    for (;;)
    {
        const auto count = ::read (readEnd, buffer, sizeof (buffer));
        if (count > 0)
        {
            noted = true;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return noted; // empty (EAGAIN)
    }
}
} // namespace platform
