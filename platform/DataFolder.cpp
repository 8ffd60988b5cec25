#include "platform/DataFolder.h"

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace platform
{
std::filesystem::path dataFolder()
{
    // $XDG_CONFIG_HOME when it holds an absolute path, else ~/.config (JUCE 7.0.5's own
    // lookup does not consult the variable).
    std::filesystem::path base;
    if (const char* configHome = std::getenv ("XDG_CONFIG_HOME"); configHome != nullptr && configHome[0] == '/')
        base = configHome;
    else
        base = std::filesystem::path (juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                          .getFullPathName()
                                          .toStdString())
               / ".config";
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
