#include "platform/OpenUrl.h"

#include "platform/ChildProcess.h"

namespace platform
{
void openUrl (const std::string& address)
{
    const auto opener = startChild ("xdg-open", { "xdg-open", address });
    // xdg-open may keep the browser in the foreground until it is closed.
    if (opener > 0)
        reapInBackground (opener);
}
} // namespace platform
