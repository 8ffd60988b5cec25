#include "platform/SampleFiles.h"

#include "platform/PathBytes.h"
#include "platform/RegularFile.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform
{
std::vector<std::string> listSampleFiles (std::string_view folderBytes)
{
    std::vector<std::string> files;
    const std::string folder (folderBytes.substr (0, folderBytes.find ('\0')));
    if (folder.empty())
        return files;

    DIR* directory = ::opendir (folder.c_str());
    if (directory == nullptr)
        return files;

    const auto prefix = folder.back() == '/' ? folder : folder + "/";
    while (const auto* entry = ::readdir (directory))
    {
        struct stat info {};
        if (hasExtension (entry->d_name, ".wav") && ::fstatat (::dirfd (directory), entry->d_name, &info, 0) == 0
            && S_ISREG (info.st_mode))
            files.push_back (prefix + entry->d_name);
    }
    ::closedir (directory);

    // Two paths that differ only in case fall back to their exact order, so that the
    // listing does not depend on the order of the directory entries.
    std::sort (files.begin(), files.end(), [] (const std::string& a, const std::string& b) {
        const int ignoringCase = compareIgnoringCase (a, b);
        return ignoringCase != 0 ? ignoringCase < 0 : a < b;
    });
    return files;
}

std::optional<juce::File> sampleFileAt (std::string_view path)
{
    if (! isAbsolutePath (path))
        return std::nullopt;
    return fileFromBytes (path);
}

std::unique_ptr<juce::AudioFormatReader> createReaderFor (juce::AudioFormatManager& formats, const juce::File& file,
                                                         int readAheadBytes, const FileWaits& waits, bool* readFailed)
{
    if (readFailed != nullptr)
        *readFailed = false;
    const auto path = bytesOf (file);
    for (auto* format : formats)
    {
        bool takesIt = false;
        for (const auto& extension : format->getFileExtensions())
        {
            const auto suffix = extension.toStdString();
            takesIt = takesIt || (! suffix.empty() && hasExtension (path, suffix[0] == '.' ? suffix : "." + suffix));
        }
        if (! takesIt)
            continue;

        auto stream = openRegularFile (file, waits, readAheadBytes);
        if (stream == nullptr)
            continue;
        const auto& opened = *stream;
        std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (stream.get(), false));
        if (reader != nullptr)
            stream.release(); // the reader's now
        // A header that could not be read whole is no header: another format would only
        // wait on the same file again.
        if (opened.failure() != ReadFailure::none)
        {
            if (readFailed != nullptr)
                *readFailed = true;
            return {};
        }
        if (reader != nullptr)
            return reader;
    }
    return {};
}

} // namespace platform
