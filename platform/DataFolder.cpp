#include "platform/DataFolder.h"

#include "platform/PathBytes.h"

#include <cstdlib>

namespace platform
{
std::filesystem::path dataFolder()
{
    // $XDG_CONFIG_HOME when it holds an absolute path, else ~/.config (JUCE 7.0.5's own
    // lookup does not consult the variable, and copies a home folder's name that is not
    // UTF-8 past its allocation).
    std::filesystem::path base;
    if (const char* configHome = std::getenv ("XDG_CONFIG_HOME"); configHome != nullptr && configHome[0] == '/')
        base = configHome;
    else
        base = std::filesystem::path (bytesOf (fileFromBytes (homeFolder()))) / ".config";
    return base / "PrynTrigger" / "Kolvex";
}

std::filesystem::path configurationPath()
{
    return dataFolder() / "configuration.json";
}

std::filesystem::path portsFolder()
{
    return dataFolder() / "ports";
}
} // namespace platform
