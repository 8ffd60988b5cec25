#pragma once

#include <string>

namespace platform
{
// Opens an address in the desktop's default browser through xdg-open. The address is
// passed as a single argument, never through a shell, and the program's own descriptors
// are closed for xdg-open. Returns at once; xdg-open is waited for on a thread of its
// own. Failures are ignored.
void openUrl (const std::string& address);
} // namespace platform
