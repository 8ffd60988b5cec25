#include "platform/DataFolder.h"

#include <juce_core/juce_core.h>

namespace platform
{
std::filesystem::path dataFolder()
{
    // JUCE resolves XDG_CONFIG_HOME and falls back to ~/.config.
    const auto base = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    return std::filesystem::path (base.getFullPathName().toStdString()) / "PrynTrigger" / "Kolvex";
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
