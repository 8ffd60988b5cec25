// The desktop's directory chooser as a process of our own, played by stand-in zenity and
// kdialog scripts on the PATH.
#include "platform/BrokenPipe.h"
#include "platform/FolderChooser.h"
#include "platform/PathBytes.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::linesOf;
using testing_support::linesStartingWith;
using testing_support::ScopedEnvironment;
using testing_support::waitFor;

namespace
{
const std::string title = "Please select the directory to use...";

// Names from an older disk: Latin-1 bytes that are not UTF-8, long enough that a string
// copy running past its allocation would leave the allocator's padding.
const std::string foreignHomeName = "home_\xe0_la_maison_\xc0_c\xf4t\xe9_\x80_of_a_user_from_an_old_system";
const std::string foreignRunName = "run_\xe0_partir_d_ici_\xc0_\x80_started_from_a_folder_with_a_long_name";

// A stand-in chooser: logs its process id, working directory, arguments, WINDOWID, what
// its descriptors lead to and its ignored signals, then runs the body.
void writeChooser (const fs::path& path, const fs::path& log, const std::string& body)
{
    std::ofstream (path, std::ios::binary) << "#!/bin/sh\n"
                                           << "log='" << log.native() << "'\n"
                                           << "{\n"
                                           << "  echo \"pid $$\"\n"
                                           << "  echo \"pwd $(pwd -P)\"\n"
                                           << "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                                           << "  printf 'windowid %s\\n' \"${WINDOWID-unset}\"\n"
                                           << "  for f in /proc/$$/fd/*; do printf 'fd %s\\n' \"$(readlink \"$f\")\"; done\n"
                                           << "  grep '^SigIgn:' /proc/$$/status\n"
                                           << "} >> \"$log\"\n"
                                           << body;
    fs::permissions (path, fs::perms::owner_all);
}

// The answer written to a file, which the stand-in prints: its bytes need no quoting.
std::string answering (const fs::path& answerFile, const std::optional<std::string>& answer)
{
    if (! answer.has_value())
        return "exit 1\n";
    std::ofstream (answerFile, std::ios::binary) << *answer;
    return "cat '" + answerFile.native() + "'\n";
}

class FolderChooserTest : public ::testing::Test
{
protected:
    fs::path bin() const { return temporary.path() / "bin"; }
    fs::path log() const { return temporary.path() / "chooser.log"; }
    std::vector<std::string> logged() const { return linesOf (log()); }

    // Waits, polling as the program does, until the chooser has ended.
    static bool ends (platform::FolderChooser& chooser)
    {
        return waitFor ([&chooser] { return ! chooser.isOpen(); }, 30s);
    }

    testing_support::TemporaryFolder temporary;
    bool madeBin = fs::create_directory (bin());
    ScopedEnvironment path { "PATH", bin().native() + ":/usr/bin:/bin" };
    ScopedEnvironment kdeSession { "KDE_FULL_SESSION", std::nullopt };
    ScopedEnvironment windowId { "WINDOWID", std::nullopt };
};
} // namespace

TEST_F (FolderChooserTest, ChoosesTheProgramByTheFrameworksRule)
{
    struct Case
    {
        std::vector<std::string> programs;
        std::optional<std::string> kdeSession;
        std::string chosen;
    };
    const std::vector<Case> cases {
        { { "zenity" }, std::nullopt, "zenity" },
        { { "kdialog" }, std::nullopt, "kdialog" },
        { { "zenity", "kdialog" }, std::nullopt, "zenity" },
        { { "zenity", "kdialog" }, "true", "kdialog" },
        { { "zenity", "kdialog" }, "TRUE", "kdialog" },
        { { "zenity", "kdialog" }, "false", "zenity" },
        { { "zenity" }, "true", "zenity" },
        { {}, std::nullopt, "" },
        { {}, "true", "" },
    };
    for (const auto& c : cases)
    {
        testing_support::TemporaryFolder folder;
        for (const auto& program : c.programs)
            writeChooser (folder.path() / program, log(), "exit 1\n");
        ScopedEnvironment onlyThere ("PATH", folder.path().native());
        ScopedEnvironment session ("KDE_FULL_SESSION", c.kdeSession);
        EXPECT_EQ (platform::FolderChooser::program(), c.chosen)
            << c.programs.size() << " programs, KDE_FULL_SESSION " << c.kdeSession.value_or ("unset");
    }

    // Only an executable file counts, as for the shell.
    testing_support::TemporaryFolder folder;
    std::ofstream (folder.path() / "zenity") << "#!/bin/sh\n";
    fs::create_directory (folder.path() / "kdialog");
    ScopedEnvironment onlyThere ("PATH", folder.path().native());
    EXPECT_EQ (platform::FolderChooser::program(), "");
    EXPECT_EQ (platform::FolderChooser::open (title, "/", 0), nullptr);
}

TEST_F (FolderChooserTest, StartsWithTheFrameworksArgumentsAsBytesAndLeavesTheProgramWhereItIs)
{
    const auto home = temporary.path() / foreignHomeName;
    const auto run = temporary.path() / foreignRunName;
    ASSERT_TRUE (fs::create_directory (home));
    ASSERT_TRUE (fs::create_directory (run));
    testing_support::ScopedWorkingDirectory workingDirectory (run);

    // A descriptor of ours that is not close-on-exec, as the framework leaves some; and
    // SIGPIPE ignored, as in the program.
    const auto marker = temporary.path() / "inherited-marker";
    std::ofstream (marker) << "x";
    const int descriptor = ::open (marker.c_str(), O_RDONLY);
    ASSERT_GE (descriptor, 0);
    platform::ignoreBrokenPipes();

    struct Case
    {
        std::string program;
        std::uint64_t window;
        std::vector<std::string> arguments;
        std::string windowId;
    };
    const std::vector<Case> cases {
        { "zenity", 0x2a00007,
          { "--file-selection", "--title=" + title, "--directory", "--filename=" + home.native() + "/" }, "44040199" },
        { "zenity", 0, { "--file-selection", "--title=" + title, "--directory", "--filename=" + home.native() + "/" }, "unset" },
        { "kdialog", 0x2a00007,
          { "--title=" + title, "--attach", "44040199", "--getexistingdirectory", home.native(), "(*)" }, "unset" },
        { "kdialog", 0, { "--title=" + title, "--getexistingdirectory", home.native(), "(*)" }, "unset" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.program + " in window " + std::to_string (c.window));
        fs::remove (log());
        writeChooser (bin() / c.program, log(), "exit 1\n");
        ScopedEnvironment session ("KDE_FULL_SESSION", c.program == "kdialog" ? std::optional<std::string> ("true") : std::nullopt);

        auto chooser = platform::FolderChooser::open (title, home.native(), c.window);
        ASSERT_NE (chooser, nullptr);
        // The window goes to the chooser alone, not into the program's own environment.
        EXPECT_EQ (std::getenv ("WINDOWID"), nullptr);
        EXPECT_EQ (fs::current_path().native(), run.native());
        ASSERT_TRUE (ends (*chooser));
        EXPECT_EQ (chooser->pickedFolder(), std::nullopt);

        const auto lines = logged();
        EXPECT_EQ (linesStartingWith (lines, "pwd "), std::vector<std::string> { run.native() });
        EXPECT_EQ (linesStartingWith (lines, "arg "), c.arguments);
        EXPECT_EQ (linesStartingWith (lines, "windowid "), std::vector<std::string> { c.windowId });
        const auto ignored = linesStartingWith (lines, "SigIgn:");
        ASSERT_EQ (ignored.size(), 1u);
        // SIGPIPE (signal 13, bit 12 of the mask) has its usual disposition in the chooser.
        EXPECT_EQ (std::stoull (ignored[0], nullptr, 16) & (1ull << 12), 0u) << ignored[0];
        const auto descriptors = linesStartingWith (lines, "fd ");
        EXPECT_FALSE (descriptors.empty());
        for (const auto& target : descriptors)
            EXPECT_EQ (target.find ("inherited-marker"), std::string::npos) << target;
        EXPECT_EQ (fs::current_path().native(), run.native());
        fs::remove (bin() / c.program);
    }
    ::close (descriptor);
}

TEST_F (FolderChooserTest, TakesTheAnswerAsBytesWithoutItsLineEnd)
{
    const auto start = temporary.path() / foreignHomeName;
    const std::string picked = "/samples/Drums_\xe0_la_carte_\xc0_bient\xf4t_\x80_from_an_old_disk_with_a_long_folder_name";
    struct Case
    {
        const char* what;
        std::optional<std::string> answer; // nothing: the chooser writes nothing and exits 1
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases {
        { "a name that is not UTF-8", picked + "\n", picked },
        { "cancelled", std::nullopt, std::nullopt },
        { "an empty line", std::string ("\n"), std::nullopt },
        { "without a line end", picked, picked },
        { "a name that ends in blanks keeps them", std::string ("/samples/kit \t \n"), std::string ("/samples/kit \t ") },
        { "a second line, even an empty one, is not a folder", std::string ("/samples/kit\n\n"), std::nullopt },
        { "a relative name is taken from the start folder", std::string ("kit_\xe0\n"), start.native() + "/kit_\xe0" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeChooser (bin() / "zenity", log(), answering (temporary.path() / "answer", c.answer));
        auto chooser = platform::FolderChooser::open (title, start.native(), 0);
        ASSERT_NE (chooser, nullptr);
        ASSERT_TRUE (ends (*chooser));
        const auto folder = chooser->pickedFolder();
        ASSERT_EQ (folder.has_value(), c.folder.has_value());
        if (folder.has_value())
        {
            EXPECT_EQ (platform::bytesOf (*folder), *c.folder);
        }
    }
}

TEST_F (FolderChooserTest, TakesOnlyOneLineOfAPathsLengthFromAChooserThatSucceeded)
{
    const std::string longest (4095, 'x'); // PATH_MAX less its terminating NUL
    struct Case
    {
        const char* what;
        std::string body;
        std::optional<std::string> folder;
    };
    const std::vector<Case> cases {
        { "the longest path", "printf '/%s\\n' '" + longest.substr (1) + "'\n", "/" + longest.substr (1) },
        { "a line longer than a path", "printf '/%s\\n' '" + longest + "'\n", std::nullopt },
        { "two lines", "printf '/samples/a\\n/samples/b\\n'\n", std::nullopt },
        { "an answer, then exit 1", "echo /samples/picked\nexit 1\n", std::nullopt },
        { "an answer, then a crash", "echo /samples/picked\nkill -SEGV $$\n", std::nullopt },
        // 50 MB without a line end: read no further than a path's length, and refused.
        { "fifty megabytes", "head -c 52428800 /dev/zero | tr '\\0' a\necho \"wrote all\" >> \"$log\"\n",
          std::nullopt },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove (log());
        writeChooser (bin() / "zenity", log(), c.body);
        auto chooser = platform::FolderChooser::open (title, "/", 0);
        ASSERT_NE (chooser, nullptr);
        ASSERT_TRUE (ends (*chooser));
        // A chooser that was let go instead of stopped writes its last log line only
        // later: look once it is gone.
        ASSERT_TRUE (waitFor ([&chooser] { return testing_support::processGone (chooser->processId()); }, 30s));
        const auto folder = chooser->pickedFolder();
        EXPECT_EQ (folder.has_value(), c.folder.has_value());
        if (folder.has_value() && c.folder.has_value())
        {
            EXPECT_EQ (platform::bytesOf (*folder), *c.folder);
        }
        EXPECT_TRUE (linesStartingWith (logged(), "wrote all").empty()) << "the chooser went on after more than a path";
    }
}

TEST_F (FolderChooserTest, NeverWaitsAndTakesTheAnswerWhileSomethingItLeftHoldsItsOutput)
{
    // The answer comes once the test opens the gate (or after 30 s); a process the chooser
    // leaves behind keeps its output open for a minute after it has ended.
    const auto gate = temporary.path() / "gate";
    writeChooser (bin() / "zenity", log(),
                  "i=0\n"
                  "while [ ! -e '" + gate.native() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
                  "sleep 60 &\n"
                  "echo \"helper $!\" >> \"$log\"\n"
                  "echo /samples/picked\n");
    auto chooser = platform::FolderChooser::open (title, "/", 0);
    ASSERT_NE (chooser, nullptr);

    // Before the gate opens: a look that waited for the answer would come back only after
    // the chooser's 30 s, and find it ended.
    EXPECT_TRUE (chooser->isOpen()) << "the look waited for the answer";
    std::ofstream (gate) << "open";

    auto slowest = 0ms;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE (waitFor ([&] {
        const auto before = std::chrono::steady_clock::now();
        const bool open = chooser->isOpen();
        slowest = std::max (slowest, std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - before));
        return ! open;
    }, 30s));
    const auto took = std::chrono::steady_clock::now() - started;
    const auto helpers = linesStartingWith (logged(), "helper ");
    for (const auto& helper : helpers)
        ::kill (std::stoi (helper), SIGKILL);

    // A look that waited for the output to close takes the helper's minute.
    EXPECT_LT (slowest.count(), 20000) << "ms";
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (took).count(), 30000) << "ms";
    ASSERT_EQ (helpers.size(), 1u);
    ASSERT_TRUE (chooser->pickedFolder().has_value());
    EXPECT_EQ (platform::bytesOf (*chooser->pickedFolder()), "/samples/picked");
    EXPECT_TRUE (testing_support::processGone (chooser->processId()));
}

TEST_F (FolderChooserTest, DestroyedWhileOpenItKillsTheChooserAtOnceAndLeavesNoZombie)
{
    writeChooser (bin() / "zenity", log(),
                  "sleep 60 &\n"
                  "echo \"helper $!\" >> \"$log\"\n"
                  "wait\n"
                  "echo answered >> \"$log\"\n"
                  "echo /samples/picked\n");
    auto chooser = platform::FolderChooser::open (title, "/", 0);
    ASSERT_NE (chooser, nullptr);
    ASSERT_TRUE (waitFor ([this] { return ! linesStartingWith (logged(), "helper ").empty(); }, 30s));
    const int process = chooser->processId();
    EXPECT_TRUE (chooser->isOpen());

    const auto before = std::chrono::steady_clock::now();
    chooser.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    const bool gone = waitFor ([process] { return testing_support::processGone (process); }, 10s);
    ::kill (std::stoi (linesStartingWith (logged(), "helper ").at (0)), SIGKILL);

    // Waiting for the chooser would take its helper's minute.
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (took).count(), 20000) << "ms";
    EXPECT_TRUE (gone) << "process " << process << " is still there (or a zombie)";
    EXPECT_TRUE (linesStartingWith (logged(), "answered").empty());
}
