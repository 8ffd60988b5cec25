// A configuration.json that load cannot use: something other than a regular file, a file
// too large to read, a file whose bytes cannot be kept under another name. The user's
// bytes must survive every save of the run, and a kept copy never replaces an earlier one.

#include "model/Configuration.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/ChildRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace model_testing;
namespace fs = std::filesystem;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// What a child found wrong, one line each; empty when all was as expected.
class Problems
{
public:
    void expect (bool condition, const std::string& what)
    {
        if (! condition)
            text << what << "\n";
    }
    std::string str() const { return text.str(); }

private:
    std::ostringstream text;
};

std::string typeOf (const fs::path& path, bool followLinks)
{
    struct stat info {};
    if ((followLinks ? ::stat (path.c_str(), &info) : ::lstat (path.c_str(), &info)) != 0)
        return std::string ("missing (") + std::strerror (errno) + ")";
    switch (info.st_mode & S_IFMT)
    {
        case S_IFREG:  return "regular file";
        case S_IFDIR:  return "folder";
        case S_IFIFO:  return "named pipe";
        case S_IFSOCK: return "socket";
        case S_IFCHR:  return "character device";
        case S_IFLNK:  return "link";
        default:       return "other";
    }
}

// The file's inode, size, time of change and permissions: the same only for the same file
// left as it was (its bytes may not be readable to the test).
std::string identityOf (const fs::path& path)
{
    struct stat info {};
    if (::lstat (path.c_str(), &info) != 0)
        return "missing";
    return std::to_string (info.st_ino) + " " + std::to_string (info.st_size) + " " + std::to_string (info.st_mtim.tv_sec) + "."
           + std::to_string (info.st_mtim.tv_nsec) + " " + std::to_string (info.st_mode);
}

std::string octal (unsigned mode)
{
    std::ostringstream text;
    text << std::oct << mode;
    return text.str();
}

std::vector<std::string> namesIn (const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (folder))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    return names;
}

std::string join (const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// A save that must not happen: the text of what it did instead of failing.
std::string saveMustFail (const fs::path& path, std::shared_ptr<Configuration> configuration, const char* which)
{
    try
    {
        Configuration::save (path, std::move (configuration));
        return std::string (which) + " save succeeded\n";
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// A configuration that load had no reason to hold back, changed as a user would.
std::shared_ptr<Configuration> ordinaryConfiguration (const fs::path& elsewhere)
{
    auto configuration = Configuration::load (elsewhere);
    configuration->firstName = "Ada";
    configuration->scenes[0].channelPad2 = Channel();
    configuration->scenes[0].channelPad2->filePath = "/samples/kick.wav";
    return configuration;
}
} // namespace

// Nothing but a regular file (after links) is read, nothing else is opened in a way that
// could wait, and no save puts a file in its place or writes into it.
TEST (UnusableFile, SomethingOtherThanARegularFileIsNeitherReadNorReplaced)
{
    testing_support::TemporaryFolder folder;
    const auto data = folder.path() / "Kolvex";
    const auto path = data / "configuration.json";
    const auto elsewhere = folder.path() / "elsewhere";

    struct Case
    {
        const char* what;
        std::function<bool()> make; // false: cannot be made here (skipped)
        const char* type;           // of what the path names, links followed
        bool readsWithoutEnd = false;
    };
    const std::vector<Case> cases = {
        { "named pipe", [&] { return ::mkfifo (path.c_str(), 0600) == 0; }, "named pipe" },
        { "link to a named pipe",
          [&] { return ::mkfifo ((elsewhere / "pipe").c_str(), 0600) == 0 && ::symlink ((elsewhere / "pipe").c_str(), path.c_str()) == 0; },
          "named pipe" },
        // A node of the zero device of our own: a save that replaced it harms nothing here.
        { "link to a device that never ends",
          [&] {
              return ::mknod ((elsewhere / "zero").c_str(), S_IFCHR | 0666, ::makedev (1, 5)) == 0
                     && ::symlink ((elsewhere / "zero").c_str(), path.c_str()) == 0;
          },
          "character device", true },
        { "folder", [&] { return ::mkdir (path.c_str(), 0700) == 0; }, "folder" },
        { "socket",
          [&] {
              const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
              sockaddr_un address {};
              address.sun_family = AF_UNIX;
              std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
              const bool bound = fd >= 0 && path.string().size() < sizeof (address.sun_path)
                                 && ::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
              if (fd >= 0)
                  ::close (fd);
              return bound;
          },
          "socket" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove_all (data);
        fs::remove_all (elsewhere);
        fs::create_directories (data);
        fs::create_directories (elsewhere);
        if (! c.make())
        {
            std::cout << "skipped \"" << c.what << "\": " << std::strerror (errno) << "\n";
            continue;
        }
        if (c.readsWithoutEnd && sanitized)
        {
            // Read without end, it would exhaust the memory: only a capped child may try.
            std::cout << "skipped \"" << c.what << "\" under a sanitizer\n";
            continue;
        }

        testing_support::ChildOptions options;
        options.deadline = std::chrono::seconds (30); // a wait for a writer never ends
        const auto run = testing_support::runInChild (options, [&] {
            if (c.readsWithoutEnd)
            {
                const rlimit limit { 2ull << 30, 2ull << 30 };
                ::setrlimit (RLIMIT_AS, &limit);
            }
            Problems problems;
            const auto start = loadStartingConfiguration (path);
            problems.expect (start.configuration->firstName.empty() && start.configuration->releaseChannel == "STABLE",
                             "not the defaults");
            problems.expect (start.loadError.has_value(), "the user is not told");
            problems.expect (start.keptAs.empty(), "kept as " + start.keptAs.string());
            problems.expect (Configuration::load (path)->machineUuid.size() == 36, "load gave no identity");

            const auto failed = saveMustFail (path, start.configuration, "the run's") + saveMustFail (path, ordinaryConfiguration (folder.path() / "none" / "configuration.json"), "another configuration's");
            problems.expect (failed.empty(), failed);
            return problems.str();
        });
        EXPECT_TRUE (run.ran) << run.output;
        EXPECT_EQ (run.output, "");
        EXPECT_EQ (typeOf (path, true), c.type);
        EXPECT_EQ (namesIn (data), std::vector<std::string> { "configuration.json" });
    }
}

// A file of more than 256 MB is not read into memory: it cannot be a configuration, and it
// is too large to copy aside. It is left as it is.
TEST (UnusableFile, AFileOverTheBoundIsNotReadAndLeftAsItIs)
{
    testing_support::TemporaryFolder folder;
    testing_support::ChildOptions options;
    options.smallDisk = folder.path();
    const auto run = testing_support::runInChild (options, [&] {
        Problems problems;
        const auto path = folder.path() / "Kolvex" / "configuration.json";
        fs::create_directories (path.parent_path());
        // Sparse: it takes no room on the small disk.
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const off_t size = 257 * 1024 * 1024;
        if (fd < 0 || ::ftruncate (fd, size) != 0 || ::pwrite (fd, "{", 1, 0) != 1)
            return std::string ("cannot make the file: ") + std::strerror (errno);
        ::close (fd);

        rusage before {}, after {};
        ::getrusage (RUSAGE_SELF, &before);
        const auto start = loadStartingConfiguration (path);
        ::getrusage (RUSAGE_SELF, &after);
        const long grownKb = after.ru_maxrss - before.ru_maxrss;
        problems.expect (grownKb < 64 * 1024, "reading took " + std::to_string (grownKb / 1024) + " MB");
        problems.expect (start.loadError.has_value(), "the user is not told");
        problems.expect (start.keptAs.empty(), "kept as " + start.keptAs.string());
        problems.expect (saveMustFail (path, start.configuration, "the run's").empty(), "the run's save succeeded");
        struct stat info {};
        problems.expect (::stat (path.c_str(), &info) == 0 && info.st_size == size, "the file changed");
        problems.expect (namesIn (path.parent_path()) == std::vector<std::string> { "configuration.json" },
                         "the folder holds " + join (namesIn (path.parent_path())));
        return problems.str();
    });
    if (run.setUpFailed)
        GTEST_SKIP() << run.output;
    EXPECT_TRUE (run.ran) << run.output;
    EXPECT_EQ (run.output, "");
}

namespace
{
// One situation in which load finds a file it cannot use.
struct KeepCase
{
    const char* what;
    std::string content;                                // of configuration.json
    std::function<void (const fs::path& path)> before;  // what else is in the folder
    std::vector<std::string> keptNames;                 // where the bytes must be: empty when nowhere
    bool ordinaryUserOnly = false;                      // root reads and writes regardless
};

const std::string wrongType = R"({"firstName": "Ada", "currentScene": "three"})";
const std::string notJson = R"({"firstName": "Ada", })";

// A file of `size` bytes that parses but is not usable (a value of the wrong type), or
// that does not parse.
std::string largeFile (size_t size, bool parses)
{
    std::string text = R"({"currentScene": "three", "lastName": ")";
    text += std::string (size - text.size() - 2 - (parses ? 0 : 1), 'x');
    text += parses ? "\"}" : "\",}";
    return text;
}

// Runs each case in a child on a 64 KB disk of its own, as root and as an ordinary user,
// and checks the bytes of configuration.json after the run's saves.
void runKeepCases (const std::vector<KeepCase>& cases)
{
    for (const bool unprivileged : { false, true })
    {
        for (const auto& c : cases)
        {
            if (c.ordinaryUserOnly && ! unprivileged && ::geteuid() == 0)
                continue;
            SCOPED_TRACE (std::string (c.what) + (unprivileged ? ", as an ordinary user" : ", as this user"));
            testing_support::TemporaryFolder folder;
            ASSERT_EQ (::chmod (folder.path().c_str(), 0711), 0); // the ordinary user walks through
            testing_support::ChildOptions options;
            options.smallDisk = folder.path();
            options.unprivileged = unprivileged;
            const auto run = testing_support::runInChild (options, [&] {
                Problems problems;
                const auto data = folder.path() / "Kolvex";
                const auto path = data / "configuration.json";
                fs::create_directories (data);
                writeBytes (path, c.content);
                ::chmod (path.c_str(), 0600);
                if (c.before)
                    c.before (path);
                const auto modeBefore = permissionsOf (path);
                const auto identityBefore = identityOf (path);
                const auto earlier = namesIn (data);
                std::map<std::string, std::string> earlierBytes;
                for (const auto& name : earlier)
                    if (fs::is_regular_file (data / name))
                        earlierBytes[name] = readBytes (data / name);

                const auto start = loadStartingConfiguration (path);
                problems.expect (start.configuration->firstName.empty(), "not the defaults");

                if (c.keptNames.empty())
                {
                    // Nowhere to keep the bytes: the user is told, and no save of the run
                    // replaces them.
                    problems.expect (start.loadError.has_value(), "the user is not told");
                    problems.expect (start.keptAs.empty(), "kept as " + start.keptAs.string());
                    start.configuration->scenes[0].name = "changed during the run";
                    problems.expect (saveMustFail (path, start.configuration, "the run's").empty(), "the run's save succeeded");
                    // The next start in the same state holds it back as well.
                    problems.expect (saveMustFail (path, loadStartingConfiguration (path).configuration, "the next start's").empty(),
                                     "the next start's save succeeded");
                    problems.expect (identityOf (path) == identityBefore, "configuration.json was replaced");
                    problems.expect (permissionsOf (path) == modeBefore, "configuration.json is " + octal (permissionsOf (path)));
                    problems.expect (namesIn (data) == earlier, "the folder holds " + join (namesIn (data)));
                }
                else
                {
                    const auto kept = data / c.keptNames.back();
                    problems.expect (start.keptAs == kept, "kept as \"" + start.keptAs.string() + "\" (" + start.keepError + ")");
                    problems.expect (readBytes (kept) == c.content, "the kept copy holds other bytes");
                    // It holds the user's login data, whatever the file's mode was.
                    problems.expect (permissionsOf (kept) == 0600, "the kept copy is " + octal (permissionsOf (kept)));
                    for (const auto& [name, bytes] : earlierBytes)
                        if (name != "configuration.json")
                            problems.expect (readBytes (data / name) == bytes, name + " was replaced");
                    // With the bytes kept, the run may replace the file.
                    problems.expect (Configuration::save (path, start.configuration), "the run's save failed");
                }
                return problems.str();
            });
            if (run.setUpFailed)
                GTEST_SKIP() << run.output;
            EXPECT_TRUE (run.ran) << run.output;
            EXPECT_EQ (run.output, "");
        }
    }
}
} // namespace

// The disk holds 64 KB: a 42 KB file leaves about 20 KB free, too little for its copy but
// plenty for a save of the defaults.
TEST (UnusableFile, AFileThatCannotBeKeptIsNeverReplaced)
{
    runKeepCases ({
        { "a value of the wrong type on a nearly full disk", largeFile (42 * 1024, true), {}, {} },
        { "a file that does not parse on a nearly full disk", largeFile (42 * 1024, false), {}, {} },
        { "a file this user may not read", wrongType, [] (const fs::path& path) { ::chmod (path.c_str(), 0200); }, {}, true },
    });
}

TEST (UnusableFile, AKeptCopyNeverReplacesAnEarlierOne)
{
    const auto plantKept = [] (const std::string& name, unsigned mode) {
        return [name, mode] (const fs::path& path) {
            writeBytes (path.parent_path() / name, "the copy the user was told about");
            ::chmod ((path.parent_path() / name).c_str(), mode);
        };
    };
    runKeepCases ({
        { "the first one", wrongType, {}, { "configuration.json.unreadable" } },
        { "a read-only copy left by an earlier failure", wrongType, plantKept ("configuration.json.unreadable", 0444),
          { "configuration.json.unreadable", "configuration.json.unreadable-2" } },
        { "a writable copy from an earlier start", notJson, plantKept ("configuration.json.unreadable", 0600),
          { "configuration.json.unreadable", "configuration.json.unreadable-2" } },
        { "a folder at the name",
          wrongType,
          [] (const fs::path& path) { fs::create_directory (path.parent_path() / "configuration.json.unreadable"); },
          { "configuration.json.unreadable", "configuration.json.unreadable-2" } },
        { "two earlier copies",
          notJson,
          [plantKept] (const fs::path& path) {
              plantKept ("configuration.json.unreadable", 0600) (path);
              plantKept ("configuration.json.unreadable-2", 0600) (path);
          },
          { "configuration.json.unreadable", "configuration.json.unreadable-2", "configuration.json.unreadable-3" } },
        { "a link at the name",
          wrongType,
          [] (const fs::path& path) {
              fs::create_symlink (path.parent_path() / "elsewhere.json", path.parent_path() / "configuration.json.unreadable");
          },
          { "configuration.json.unreadable", "configuration.json.unreadable-2" } },
        { "a group-readable file's copy is the user's alone", wrongType, [] (const fs::path& path) { ::chmod (path.c_str(), 0640); },
          { "configuration.json.unreadable" } },
    });
}
