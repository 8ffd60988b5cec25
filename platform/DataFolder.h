#pragma once

#include <filesystem>
#include <string>

// Where the program keeps its data. The device simulator finds the data folder by the same
// functions, so both always agree; they use nothing but the C library.
namespace platform
{
// The user's home folder, as bytes: $HOME when it holds an absolute path, else the home
// folder of the user's entry in the password database when that is absolute, else "/"
// (as login does for a user without one). Never empty or relative: a home folder taken
// from the working directory would move with it.
std::string homeFolder();

// The application's data folder: $XDG_CONFIG_HOME/PrynTrigger/Kolvex when the variable
// holds an absolute path, else <home folder>/.config/PrynTrigger/Kolvex.
std::filesystem::path dataFolder();

// dataFolder()/configuration.json
std::filesystem::path configurationPath();

// dataFolder()/ports: entries COMn there name the device path of port COMn.
std::filesystem::path portsFolder();
} // namespace platform
