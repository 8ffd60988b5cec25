#pragma once

namespace platform
{
// Makes a write to a connection that the peer has closed or reset fail with EPIPE instead
// of ending the process with SIGPIPE. Process-wide: call it at start-up, before any thread.
void ignoreBrokenPipes();
} // namespace platform
