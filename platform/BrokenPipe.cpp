/*
 * Ignores SIGPIPE process-wide; startChild restores its default in children.
 */
#include "platform/BrokenPipe.h"

#include <csignal>

namespace platform
{
void ignoreBrokenPipes()
{
    std::signal (SIGPIPE, SIG_IGN);
}
} // namespace platform
