#pragma once

namespace platform
{
// The operating system's requests to quit: SIGTERM (a logout or shutdown, `kill`), SIGHUP
// (the session or terminal went away) and SIGINT (Ctrl+C). Their handlers only note the
// request on a pipe, whose read end the program watches in its own loop and then quits as
// for any quit. Process-wide: call once at start-up, after the framework has set up its own
// handling (which this replaces). Gives back the descriptor that becomes readable when a
// request has been noted, or -1 when no pipe could be made (the signals then keep the
// handling they had).
int routeQuitSignals();

// Empties the pipe: true when at least one request was noted since the last call.
bool takeQuitRequests();
} // namespace platform
