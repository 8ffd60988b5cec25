#pragma once

#include <filesystem>

namespace platform
{
// The application's data folder: $XDG_CONFIG_HOME/PrynTrigger/Kolvex, or
// ~/.config/PrynTrigger/Kolvex when the variable is unset.
std::filesystem::path dataFolder();

// dataFolder()/configuration.json
std::filesystem::path configurationPath();

// dataFolder()/ports: entries COMn there name the device path of port COMn.
std::filesystem::path portsFolder();
} // namespace platform
