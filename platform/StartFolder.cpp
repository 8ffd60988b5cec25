#include "platform/StartFolder.h"

#include <system_error>

namespace platform
{
namespace
{
std::filesystem::path& folder()
{
    static std::filesystem::path value = [] {
        std::error_code error;
        auto workingDirectory = std::filesystem::current_path (error);
        return error ? std::filesystem::path() : workingDirectory;
    }();
    return value;
}

// Taken while the program starts, before anything can move the working directory.
[[maybe_unused]] const bool takenAtStart = ! folder().empty();
} // namespace

std::filesystem::path startFolder()
{
    return folder();
}

void setStartFolder (std::filesystem::path newFolder)
{
    folder() = std::move (newFolder);
}
} // namespace platform
