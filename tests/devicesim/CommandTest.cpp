// The kolvex-devicesim command, run as a person runs it: a child process whose standard
// output is read line by line.

#include "tests/devicesim/RawClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>

// The child is spawned with this process's environment, so the HOME and XDG_CONFIG_HOME values the
// tests set reach the command.
extern char** environ;

using namespace devicesim_test;
namespace fs = std::filesystem;

namespace
{
// A probe frame written out byte for byte; its bytes 0x00 0x40 are the little-endian code 0x4000.
const Bytes probe { 0x67, 0x45, 0x23, 0x01, 0x00, 0x40, 0x00, 0x00 };

// Runs the simulator command as a child with its standard input and output on pipes. The test
// types lines into it and reads JSON events from it until stop or wait reaps it, or the destructor
// kills it.
class Command
{
public:
    // The runner, when given, starts the command (for example as another user).
    explicit Command (std::vector<std::string> arguments, const std::vector<std::string>& runner = {})
    {
        // Both pipes are close-on-exec, so no other child inherits them; the dup2 actions put
        // copies on the child's standard output and input, and those copies do not keep the flag.
        int out[2], in[2];
        if (::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (in, O_CLOEXEC) != 0)
            throw std::runtime_error ("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2 (&actions, in[0], STDIN_FILENO);

        // The command path is inserted first and the runner before it, so with a runner such as
        // setpriv, argv[0] is the runner and the command becomes its argument.
        arguments.insert (arguments.begin(), KOLVEX_DEVICESIM_COMMAND);
        arguments.insert (arguments.begin(), runner.begin(), runner.end());
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a path.
        const int spawned = ::posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (out[1]);
        ::close (in[0]);
        // The child's ends are closed in this process, so a read on output sees end of file once
        // the child exits.
        output = out[0];
        input = in[1];
        if (spawned != 0)
            throw std::runtime_error ("cannot start " + arguments[0]);
    }

    ~Command()
    {
        // pid is -1 once wait() has reaped the child; otherwise the child is killed and reaped
        // here, so no test leaves it running.
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
        ::close (output);
        ::close (input);
    }

    // The next JSON line whose "event" is the given one; null after the time-out.
    nlohmann::json waitFor (const std::string& event, std::chrono::milliseconds timeout = 3000ms)
    {
        return waitForAny ({ event }, timeout);
    }

    // The next JSON line whose "event" is one of the given ones; null after the time-out.
    nlohmann::json waitForAny (const std::vector<std::string>& events, std::chrono::milliseconds timeout = 3000ms)
    {
        // One deadline covers the whole wait, however many non-matching lines arrive.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            // Each complete line in buffer is parsed and consumed, lines for other events are
            // dropped, and a partial line stays for the next read; nlohmann's parse throws on a
            // line that is not JSON.
            for (auto end = buffer.find ('\n'); end != std::string::npos; end = buffer.find ('\n'))
            {
                auto line = nlohmann::json::parse (buffer.substr (0, end));
                buffer.erase (0, end + 1);
                if (line.is_object() && line.contains ("event")
                    && std::find (events.begin(), events.end(), line["event"]) != events.end())
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();
            pollfd p { output, POLLIN, 0 };
            // Null when the deadline has passed or when poll times out or fails.
            if (left <= 0 || ::poll (&p, 1, static_cast<int> (left)) <= 0)
                return nullptr;
            char chunk[4096];
            const auto n = ::read (output, chunk, sizeof chunk);
            // A read of 0 means the child closed its output, so no event can come any more.
            if (n <= 0)
                return nullptr;
            buffer.append (chunk, static_cast<std::size_t> (n));
        }
    }

    void type (const std::string& line)
    {
        // The line and its newline go out in one write, and a short write fails the test.
        const std::string text = line + "\n";
        ASSERT_EQ (::write (input, text.data(), text.size()), static_cast<ssize_t> (text.size()));
    }

    // Sends SIGTERM and returns the exit status.
    int stop()
    {
        ::kill (pid, SIGTERM);
        return wait();
    }

    // Waits for the command to end by itself and returns the exit status.
    int wait()
    {
        // The raw waitpid status; callers take it apart with WIFEXITED and WEXITSTATUS.
        int status = 0;
        ::waitpid (pid, &status, 0);
        // Marks the child as reaped, so the destructor neither signals it nor waits for it again.
        pid = -1;
        return status;
    }

private:
    pid_t pid = -1;
    int output = -1;
    int input = -1;
    std::string buffer;
};

// Puts a variable of the environment back as it was.
class EnvironmentVariable
{
public:
    // Saves the current value, or that there was none, so the destructor can set the value back or
    // remove the variable.
    explicit EnvironmentVariable (const char* variable) : name (variable)
    {
        if (const char* value = std::getenv (name))
            old = value;
    }
    ~EnvironmentVariable()
    {
        if (old)
            ::setenv (name, old->c_str(), 1);
        else
            ::unsetenv (name);
    }
    // A copy would restore the variable a second time.
    EnvironmentVariable (const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator= (const EnvironmentVariable&) = delete;

private:
    // The pointer is kept, not the text, so the string passed in must outlive this object; the
    // tests pass literals.
    const char* name;
    std::optional<std::string> old;
};

// A fresh folder from mkdtemp, removed with everything it holds when the test ends.
struct Folder
{
    Folder()
    {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable string.
        std::string pattern = (fs::temp_directory_path() / "devicesim-cmd-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("mkdtemp");
        path = pattern;
    }
    ~Folder() { fs::remove_all (path); }
    fs::path path;
};
} // namespace

TEST (DeviceSimulatorCommand, RunsBesideTheApplicationAndReportsWhatItReceives)
{
    Folder folder;
    const auto ports = folder.path / "ports";
    // The fault makes the second probe (code 0x4000) get the reply code 0x2001 instead of the
    // normal one.
    Command command ({ "--data-folder", folder.path.string(), "--com", "9", "--version", "1.2", "--checksum", "0xDEADBEEF",
                       "--fault", "kind=wrong-code,command=0x4000,nth=2,reply=0x2001" });

    const auto plugged = command.waitFor ("plugged");
    ASSERT_FALSE (plugged.is_null());
    EXPECT_EQ (plugged["port"], "COM9");
    EXPECT_EQ (plugged["mode"], "application");
    // The port link points at the pseudo-terminal named in the plugged event.
    EXPECT_EQ (fs::read_symlink (ports / "COM9"), fs::path (plugged["tty"].get<std::string>()));

    {
        RawClient client (ports / "COM9");
        // The first probe gets the normal application reply; the second, the fault's nth, gets
        // 0x01 0x20, that is 0x2001.
        EXPECT_EQ (client.exchange (probe), (Bytes { 0x67, 0x45, 0x23, 0x01, 0x01, 0x50, 0x00, 0x00 }));
        EXPECT_EQ (client.exchange (probe), (Bytes { 0x67, 0x45, 0x23, 0x01, 0x01, 0x20, 0x00, 0x00 }));
        // A firmware-information request; its reply is 8 header bytes, 508 payload bytes and a
        // 4-byte checksum, 520 in all.
        client.write ({ 0x67, 0x45, 0x23, 0x01, 0x05, 0x30, 0x00, 0x00 });
        const Bytes info = client.read (520);
        ASSERT_EQ (info.size(), 520u);
        // The payload starts at byte 8: versions 1 and 2 as little-endian 16-bit numbers, size 0,
        // then 0xDEADBEEF little-endian, as given by --version and --checksum.
        EXPECT_EQ (Bytes (info.begin() + 8, info.begin() + 20),
                   (Bytes { 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE }));
    }
    // The first received event is the first probe's, with its code printed in hex.
    const auto received = command.waitFor ("received");
    ASSERT_FALSE (received.is_null());
    EXPECT_EQ (received["command"], "probe");
    EXPECT_EQ (received["code"], "0x4000");
    EXPECT_FALSE (command.waitFor ("fault").is_null());

    // Commands typed on standard input: unplug removes the link, and plug 10 links the device
    // again as COM10.
    command.type ("unplug");
    ASSERT_FALSE (command.waitFor ("unplugged").is_null());
    EXPECT_FALSE (fs::exists (fs::symlink_status (ports / "COM9")));
    command.type ("plug 10");
    const auto replugged = command.waitFor ("plugged");
    ASSERT_FALSE (replugged.is_null());
    EXPECT_EQ (replugged["port"], "COM10");

    const int status = command.stop();
    // SIGTERM ends the command with status 0, and the command removes its link on the way out.
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
    EXPECT_TRUE (fs::is_empty (ports)); // the link went with it
}

TEST (DeviceSimulatorCommand, FindsTheDataFolderAsKolvexDoes)
{
    Folder folder;
    // Both variables are restored when the test ends, whatever the cases set them to.
    const EnvironmentVariable home ("HOME"), configHome ("XDG_CONFIG_HOME");
    ::setenv ("HOME", folder.path.c_str(), 1);
    // Where the ports folder lies under HOME when XDG_CONFIG_HOME gives no absolute folder.
    const auto ports = folder.path / ".config" / "PrynTrigger" / "Kolvex" / "ports";

    // An absolute XDG_CONFIG_HOME is followed; a relative one is ignored for the home folder.
    const std::pair<std::string, fs::path> cases[] = { { (folder.path / "xdg").string(), folder.path / "xdg" / "PrynTrigger" / "Kolvex" / "ports" },
                                                       { "relative", ports } };
    for (const auto& [value, expected] : cases)
    {
        SCOPED_TRACE (value);
        ::setenv ("XDG_CONFIG_HOME", value.c_str(), 1);
        // There is no --data-folder, so the command must find the folder from the environment by
        // itself.
        Command command ({ "--com", "6" });
        ASSERT_FALSE (command.waitFor ("plugged").is_null());
        EXPECT_TRUE (fs::is_symlink (expected / "COM6"));
        command.stop();
    }
}

TEST (DeviceSimulatorCommand, WithAnEmptyHomeItLooksInThePasswordEntrysHomeAsKolvexDoes)
{
    // Run as "nobody", whose password entry names its home: the simulator must look where
    // Kolvex would (<home>/.config/PrynTrigger/Kolvex), not refuse to start nor take a
    // folder from where it was started.
    const passwd* nobody = ::getpwnam ("nobody");
    // Skipped unless the test runs as root and both the user nobody and setpriv exist, since the
    // command is started as nobody.
    if (::geteuid() != 0 || nobody == nullptr || ! fs::exists ("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root, the user nobody and setpriv";
    const fs::path home = nobody->pw_dir;
    ASSERT_TRUE (home.is_absolute());
    const auto ports = home / ".config" / "PrynTrigger" / "Kolvex" / "ports";

    const EnvironmentVariable homeVariable ("HOME"), configHome ("XDG_CONFIG_HOME");
    ::setenv ("HOME", "", 1);
    ::unsetenv ("XDG_CONFIG_HOME");
    // The command starts in a fresh folder that anyone may write to (mode 0777), so the emptiness
    // check at the end shows the command made nothing in its working folder.
    Folder startedIn;
    ::chmod (startedIn.path.c_str(), 0777);
    // The child takes its working folder at spawn time, and the test's own is restored straight
    // after.
    const auto previous = fs::current_path();
    fs::current_path (startedIn.path);
    // setpriv sets the real and effective user and group to nobody's and drops the supplementary
    // groups before running the command.
    Command command ({ "--com", "6" }, { "/usr/bin/setpriv", "--reuid=" + std::to_string (nobody->pw_uid),
                                        "--regid=" + std::to_string (nobody->pw_gid), "--clear-groups" });
    fs::current_path (previous);

    // Its home is usually not there (/nonexistent): then it says which folder it could not
    // make; else it links its port there.
    const auto first = command.waitForAny ({ "plugged", "error" }, 5000ms);
    ASSERT_FALSE (first.is_null());
    if (first["event"] == "error")
    {
        const std::string message = first["message"];
        // rfind with position 0 checks that the message starts with the folder it could not
        // create.
        EXPECT_EQ (message.rfind ("cannot create " + ports.string() + ":", 0), 0u) << message;
        const int status = command.wait();
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) != 0) << status;
    }
    else
    {
        EXPECT_TRUE (fs::is_symlink (ports / "COM6"));
        command.stop();
    }
    EXPECT_TRUE (fs::is_empty (startedIn.path));
}

TEST (DeviceSimulatorCommand, RefusesBadOptions)
{
    Folder folder;
    // Each list is an option the command must refuse; the last is --com with no value after it.
    for (const auto& bad : { std::vector<std::string> { "--mode", "sleeping" },
                             std::vector<std::string> { "--fault", "kind=melt" },
                             std::vector<std::string> { "--fault", "kind=late,command=0x1101" },
                             std::vector<std::string> { "--com" } })
    {
        auto arguments = bad;
        // --data-folder goes first, so a command that did start would make its ports folder inside
        // folder, where the last check would see it.
        arguments.insert (arguments.begin(), { "--data-folder", folder.path.string() });
        Command command (arguments);
        EXPECT_FALSE (command.waitFor ("error").is_null()) << bad[0];
        const int status = command.wait();
        // A refused option ends the command with exit status 2, before any ports folder is
        // created.
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 2) << bad[0];
        EXPECT_FALSE (fs::exists (folder.path / "ports"));
    }
}
