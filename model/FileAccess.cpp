#include "model/FileAccess.h"

#include "model/Configuration.h"
#include "platform/RegularFileDescriptor.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>
#include <unistd.h>

namespace configuration_file
{
namespace fs = std::filesystem;

namespace
{
class FileDescriptor
{
public:
    explicit FileDescriptor (int descriptor) : fd (descriptor) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }

    // Closes now and reports the result: a delayed write error can show up only here.
    int close()
    {
        const int result = ::close (fd);
        fd = -1;
        return result;
    }

private:
    int fd;
};

[[noreturn]] void fail (const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error (what, path, std::error_code (error, std::generic_category()));
}

bool writeAll (int fd, std::string_view bytes)
{
    while (! bytes.empty())
    {
        const auto written = ::write (fd, bytes.data(), bytes.size());
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix (static_cast<size_t> (written));
    }
    return true;
}

// The file that the path names: a link at the path, or a chain of them, is followed even
// when its target does not exist yet, so that the link stays and the file it names is
// written.
fs::path resolveLinks (const fs::path& path)
{
    auto current = path;
    for (int hops = 0; hops < 40; ++hops)
    {
        std::error_code error;
        if (! fs::is_symlink (fs::symlink_status (current, error)))
            return current;
        const auto target = fs::read_symlink (current, error);
        if (error)
            fail ("cannot save the configuration: reading the link failed", path, error.value());
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    fail ("cannot save the configuration: too many links", path, ELOOP);
}

// Makes the entry of a file just created or renamed durable. Some file systems refuse fsync
// on a folder; the file is complete either way, so that is not an error.
void flushFolderOf (const fs::path& file)
{
    const auto folder = file.parent_path();
    FileDescriptor directory (::open (folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid())
        ::fsync (directory.get());
}

const char tooLarge[] = "is larger than 256 MB";

const char* kindOf (mode_t mode)
{
    switch (mode & S_IFMT)
    {
        case S_IFDIR:  return "is a folder, not a file";
        case S_IFIFO:  return "is a named pipe, not a regular file";
        case S_IFSOCK: return "is a socket, not a regular file";
        case S_IFCHR:
        case S_IFBLK:  return "is a device, not a regular file";
        default:       return "is not a regular file";
    }
}

constexpr char temporaryMark[] = ".tmp-";
constexpr size_t temporaryDigits = 12;

bool isTemporaryOf (const std::string& name, const std::string& fileName)
{
    const auto prefix = fileName + temporaryMark;
    if (name.size() != prefix.size() + temporaryDigits || name.compare (0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (! ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// Removes the temporary files of saves that were killed before they finished. A save holds
// its temporary file locked until it is renamed, and the lock goes with the process; a
// file is left alone while it is locked, and also while it is younger than a minute, which
// covers a save between creating its file and locking it.
void removeStaleTemporaries (const fs::path& target)
{
    const auto folder = target.parent_path().empty() ? fs::path (".") : target.parent_path();
    const auto fileName = target.filename().string();
    const auto now = fs::file_time_type::clock::now();

    std::error_code error;
    for (fs::directory_iterator entry (folder, error), end; ! error && entry != end; entry.increment (error))
    {
        if (! isTemporaryOf (entry->path().filename().string(), fileName))
            continue;
        std::error_code ignored;
        if (! entry->is_regular_file (ignored) || entry->is_symlink (ignored))
            continue;
        const auto modified = entry->last_write_time (ignored);
        if (ignored || now - modified < std::chrono::minutes (1))
            continue;
        FileDescriptor file (::open (entry->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.valid() && ::flock (file.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink (entry->path().c_str());
    }
}
} // namespace

FileContent readRegularFile (const fs::path& path)
{
    FileContent result;
    auto refuse = [&] (std::string problem) {
        result.problem = std::move (problem);
        return result;
    };
    auto cannotRead = [&] (int error) {
        result.missing = error == ENOENT || error == ENOTDIR; // ENOTDIR: a file where a folder should be
        return refuse ("cannot be read: " + std::generic_category().message (error));
    };

    // Only a regular file is opened, and the open never waits.
    const auto opening = platform::openRegularDescriptor (path.c_str(), largestReadableFile);
    switch (opening.refusal)
    {
        case platform::RegularFileRefusal::none:       break;
        case platform::RegularFileRefusal::cannotOpen: return cannotRead (opening.error);
        case platform::RegularFileRefusal::notRegular: return refuse (kindOf (opening.info.st_mode));
        case platform::RegularFileRefusal::tooLarge:   return refuse (tooLarge);
    }
    FileDescriptor file (opening.descriptor);
    const auto& info = opening.info;

    std::string content;
    content.reserve (static_cast<size_t> (info.st_size));
    char buffer[65536];
    for (;;)
    {
        const auto count = ::read (file.get(), buffer, sizeof (buffer));
        if (count == 0)
            break;
        if (count < 0)
        {
            if (errno == EINTR)
                continue;
            return cannotRead (errno);
        }
        // A file that grows while it is read stops at the bound all the same.
        if (content.size() + static_cast<size_t> (count) > largestReadableFile)
            return refuse (tooLarge);
        content.append (buffer, static_cast<size_t> (count));
    }
    result.bytes = std::move (content);
    return result;
}

void createFolders (const fs::path& folder)
{
    // The missing folders, innermost first; then made outermost first.
    std::vector<fs::path> missing;
    for (auto current = folder; ! current.empty(); current = current.parent_path())
    {
        std::error_code error;
        if (fs::is_directory (current, error))
            break;
        missing.push_back (current);
        if (current == current.parent_path())
            break;
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
    {
        if (::mkdir (at->c_str(), 0700) == 0)
            continue;
        const int error = errno;
        // Made meanwhile by another copy of the program is as good; anything else there is not.
        std::error_code ignored;
        if (error == EEXIST && fs::is_directory (*at, ignored))
            continue;
        fail ("cannot create the folder", *at, error);
    }
}

fs::path keepCopy (const fs::path& path, std::string_view bytes)
{
    for (int number = 1; number <= 1000; ++number)
    {
        auto copy = path;
        copy += number == 1 ? std::string (".unreadable") : ".unreadable-" + std::to_string (number);
        // O_EXCL opens nothing that is there (a link to nowhere included): an earlier copy,
        // whatever its permissions, stays as the user was told it is. It holds the user's
        // login data: readable by this user alone, from the start.
        FileDescriptor file (::open (copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (! file.valid())
        {
            if (errno == EEXIST)
                continue;
            fail ("cannot keep the configuration file: creating the copy failed", copy, errno);
        }

        auto abandon = [&] (const char* what, int error) {
            if (file.valid())
                file.close();
            ::unlink (copy.c_str());
            fail (what, copy, error);
        };
        if (! writeAll (file.get(), bytes))
            abandon ("cannot keep the configuration file: writing the copy failed", errno);
        if (::fsync (file.get()) != 0)
            abandon ("cannot keep the configuration file: flushing the copy to disk failed", errno);
        if (file.close() != 0)
            abandon ("cannot keep the configuration file: closing the copy failed", errno);

        flushFolderOf (copy);
        return copy;
    }
    fail ("cannot keep the configuration file: every name for the copy is taken", path, EEXIST);
}

void replaceFile (const fs::path& path, std::string_view bytes)
{
    const auto target = resolveLinks (path);
    auto failHere = [&] (const char* what, int error) {
        if (target == path)
            fail (what, path, error);
        throw fs::filesystem_error (what, path, target, std::error_code (error, std::generic_category()));
    };

    // The rename would put a file in place of whatever is there: a folder, a named pipe or
    // a device (a link to /dev/zero, say) is not ours to replace.
    struct stat existing {};
    const bool exists = ::stat (target.c_str(), &existing) == 0;
    if (exists && ! S_ISREG (existing.st_mode))
        failHere ("cannot save the configuration: something other than a regular file is there",
                  S_ISDIR (existing.st_mode) ? EISDIR : EEXIST);

    // The rename would replace a file that this user may not write (read-only, another
    // user's): such a file is left alone, as writing it in place would.
    if (exists && ::faccessat (AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        failHere ("cannot save the configuration: the file cannot be written", errno);

    // A fresh name each time: several instances of the program may save at once.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt)
    {
        temporary = target;
        temporary += temporaryMark + generateRandomHex (temporaryDigits / 2);
        // This user's alone from the start: it holds the user's login data.
        fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 8))
            failHere ("cannot save the configuration: creating a temporary file failed", errno);
    }
    FileDescriptor file (fd);
    // The lock marks the file as in use until it has been renamed or this process has
    // ended; it is held through a second descriptor, so that closing the first one still
    // reports a delayed write error before the rename.
    FileDescriptor lock (::dup (fd));
    if (lock.valid())
        ::flock (lock.get(), LOCK_EX);

    auto abandon = [&] (const char* what, int error) {
        if (file.valid())
            file.close();
        ::unlink (temporary.c_str());
        failHere (what, error);
    };

    if (exists)
        ::fchmod (file.get(), existing.st_mode & 07777); // best effort, like a rewrite in place

    if (! writeAll (file.get(), bytes))
        abandon ("cannot save the configuration: writing failed", errno);
    if (::fsync (file.get()) != 0)
        abandon ("cannot save the configuration: flushing to disk failed", errno);
    if (file.close() != 0)
        abandon ("cannot save the configuration: closing failed", errno);
    if (::rename (temporary.c_str(), target.c_str()) != 0)
        abandon ("cannot save the configuration: replacing the file failed", errno);
    if (lock.valid())
        lock.close();

    flushFolderOf (target);

    removeStaleTemporaries (target);
}
} // namespace configuration_file
