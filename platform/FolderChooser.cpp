#include "platform/FolderChooser.h"

#include "platform/ChildProcess.h"
#include "platform/PathBytes.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace platform
{
namespace
{
// The chooser's answer is one path and its line end: a path has fewer than PATH_MAX bytes
// (the room left for its terminating NUL holds the line end). Nothing beyond is read.
constexpr std::size_t longestAnswer = PATH_MAX;

// The program's path on the PATH, as the shell finds it; empty when it is not there.
std::string onPath (const std::string& name)
{
    const char* path = std::getenv ("PATH");
    const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    for (size_t start = 0; start <= folders.size();)
    {
        auto end = folders.find (':', start);
        if (end == std::string_view::npos)
            end = folders.size();
        const auto folder = folders.substr (start, end - start);
        const auto candidate = (folder.empty() ? std::string (".") : std::string (folder)) + "/" + name;
        struct stat status;
        if (::stat (candidate.c_str(), &status) == 0 && S_ISREG (status.st_mode) && ::access (candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

bool isKdeSession()
{
    const char* value = std::getenv ("KDE_FULL_SESSION");
    return value != nullptr && ::strcasecmp (value, "true") == 0;
}

struct Chooser
{
    std::string name, path;
};

Chooser chooserOnPath()
{
    const auto kdialog = onPath ("kdialog"), zenity = onPath ("zenity");
    if (! kdialog.empty() && (isKdeSession() || zenity.empty()))
        return { "kdialog", kdialog };
    if (! zenity.empty())
        return { "zenity", zenity };
    return {};
}
} // namespace

std::string FolderChooser::program()
{
    return chooserOnPath().name;
}

std::unique_ptr<FolderChooser> FolderChooser::open (const std::string& title, const std::string& startFolder,
                                                    std::uint64_t parentWindow)
{
    const auto chooser = chooserOnPath();
    if (chooser.name.empty())
        return nullptr;

    std::vector<std::string> arguments { chooser.name };
    ChildOptions options;
    options.discardErrors = true;
    if (chooser.name == "kdialog")
    {
        arguments.push_back ("--title=" + title);
        if (parentWindow != 0)
        {
            arguments.push_back ("--attach");
            arguments.push_back (std::to_string (parentWindow));
        }
        arguments.push_back ("--getexistingdirectory");
        if (! startFolder.empty())
            arguments.push_back (startFolder);
        arguments.push_back ("(*)");
    }
    else
    {
        arguments.insert (arguments.end(), { "--file-selection", "--title=" + title, "--directory" });
        // A trailing slash opens the folder itself rather than selecting it in its parent.
        if (! startFolder.empty())
            arguments.push_back ("--filename=" + startFolder + (startFolder.back() == '/' ? "" : "/"));
        // The desktop then keeps the chooser above the program's window.
        if (parentWindow != 0)
            options.environment.push_back ("WINDOWID=" + std::to_string (parentWindow));
    }

    int pipeEnds[2];
    if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return nullptr;
    ::fcntl (pipeEnds[0], F_SETFL, ::fcntl (pipeEnds[0], F_GETFL) | O_NONBLOCK);
    options.standardOutput = pipeEnds[1];
    const auto child = startChild (chooser.path, arguments, options);
    ::close (pipeEnds[1]);
    if (child <= 0)
    {
        ::close (pipeEnds[0]);
        return nullptr;
    }
    return std::unique_ptr<FolderChooser> (new FolderChooser (child, pipeEnds[0], startFolder));
}

FolderChooser::FolderChooser (pid_t process, int readEnd, std::string start)
    : child (process), output (readEnd), startFolder (std::move (start))
{
}

FolderChooser::~FolderChooser()
{
    if (! ended)
    {
        ::kill (child, SIGKILL);
        reapInBackground (child);
    }
    if (output >= 0)
        ::close (output);
}

void FolderChooser::readOutput()
{
    char buffer[4096];
    while (output >= 0 && ! tooLong)
    {
        // One byte more than an answer can have tells that this is no answer.
        const auto room = std::min (sizeof buffer, longestAnswer + 1 - written.size());
        const auto got = ::read (output, buffer, room);
        if (got > 0)
        {
            written.append (buffer, (size_t) got);
            tooLong = written.size() > longestAnswer;
        }
        else if (! (got < 0 && errno == EINTR))
            return;
    }
}

bool FolderChooser::isOpen()
{
    if (ended)
        return false;
    readOutput();
    if (tooLong)
    {
        // Whatever it goes on writing is no folder: it is not waited for.
        ::kill (child, SIGKILL);
        reapInBackground (child);
        ended = true;
        ::close (output);
        output = -1;
        return false;
    }

    int status = 0;
    const auto waited = ::waitpid (child, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR))
        return true;

    // What it wrote before it ended is all in the pipe by now; anything it left running
    // may hold the pipe open, so its end is not waited for. Only a chooser that exited
    // normally has answered: one that failed or crashed may have written anything.
    ended = true;
    succeeded = waited == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
    readOutput();
    ::close (output);
    output = -1;
    return false;
}

std::optional<juce::File> FolderChooser::pickedFolder() const
{
    if (! ended || ! succeeded || tooLong)
        return std::nullopt;
    std::string_view answer = written;
    if (! answer.empty() && answer.back() == '\n')
        answer.remove_suffix (1);
    // One line, and a path: no second line, no NUL, room for the NUL that ends it.
    if (answer.empty() || answer.size() >= longestAnswer || answer.find_first_of (std::string_view ("\n\0", 2)) != std::string_view::npos)
        return std::nullopt;
    if (isAbsolutePath (answer))
        return fileFromBytes (answer);
    return fileFromBytes (startFolder + "/" + std::string (answer));
}
} // namespace platform
