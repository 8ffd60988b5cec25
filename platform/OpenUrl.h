#pragma once

#include <string>

namespace platform
{
// Opens an address in the desktop's default browser through xdg-open. The address is
// passed as a single argument, never through a shell; waits for xdg-open to return.
// Failures are ignored.
void openUrl (const std::string& address);
} // namespace platform
