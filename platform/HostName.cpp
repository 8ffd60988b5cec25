#include "platform/HostName.h"

#include <unistd.h>

#include <array>

namespace platform
{
std::string hostName()
{
    std::array<char, 256> buffer {};
    // Keep the last byte zero: gethostname need not terminate a truncated name.
    if (gethostname (buffer.data(), buffer.size() - 1) != 0)
        return {};
    return std::string (buffer.data());
}
} // namespace platform
