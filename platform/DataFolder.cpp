#include "platform/DataFolder.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace platform
{
namespace
{
bool isAbsolute (const char* path)
{
    return path != nullptr && path[0] == '/';
}

// The home folder of the user's password entry; empty when there is none.
std::string passwordEntryHome()
{
    const long suggested = ::sysconf (_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer (suggested > 0 ? (std::size_t) suggested : 4096);
    for (;;)
    {
        passwd entry {};
        passwd* found = nullptr;
        const int error = ::getpwuid_r (::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize (buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || ! isAbsolute (found->pw_dir))
            return {};
        return found->pw_dir;
    }
}
} // namespace

std::string homeFolder()
{
    if (const char* home = std::getenv ("HOME"); isAbsolute (home))
        return home;
    if (auto home = passwordEntryHome(); ! home.empty())
        return home;
    return "/";
}

std::filesystem::path dataFolder()
{
    // A relative XDG_CONFIG_HOME is to be ignored. The path is made here rather than by the
    // framework: JUCE 7.0.5's own lookup does not consult the variable, and copies a home
    // folder's name that is not UTF-8 past its allocation.
    std::filesystem::path base;
    if (const char* configHome = std::getenv ("XDG_CONFIG_HOME"); isAbsolute (configHome))
        base = configHome;
    else
        base = std::filesystem::path (homeFolder()).lexically_normal() / ".config";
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
