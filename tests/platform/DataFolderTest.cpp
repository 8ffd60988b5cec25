/*
 * Checks where the data folder lands under each combination of XDG_CONFIG_HOME, HOME and the
 * password database, and that the host name matches gethostname. Each case sets or unsets
 * variables through ScopedEnvironment, and the platform functions are then read back against the
 * expected paths.
 */
#include "platform/DataFolder.h"
#include "platform/HostName.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

using testing_support::ScopedEnvironment;

TEST (DataFolder, FollowsXdgConfigHomeElseTheHomeFolder)
{
    testing_support::TemporaryFolder home, config;
    ScopedEnvironment homeVariable ("HOME", home.path().string());

    struct Case
    {
        std::optional<std::string> xdgConfigHome;
        std::filesystem::path expected;
    };
    // An empty or relative XDG_CONFIG_HOME counts as unset, leaving the folder under HOME's
    // .config.
    const Case cases[] = {
        { config.path().string(), config.path() / "PrynTrigger" / "Kolvex" },
        { std::nullopt, home.path() / ".config" / "PrynTrigger" / "Kolvex" },
        { std::string(), home.path() / ".config" / "PrynTrigger" / "Kolvex" },
        { std::string ("relative/dir"), home.path() / ".config" / "PrynTrigger" / "Kolvex" },
    };
    for (const auto& c : cases)
    {
        ScopedEnvironment xdg ("XDG_CONFIG_HOME", c.xdgConfigHome);
        EXPECT_EQ (platform::dataFolder(), c.expected) << c.xdgConfigHome.value_or ("(unset)");
        EXPECT_EQ (platform::configurationPath(), c.expected / "configuration.json");
        EXPECT_EQ (platform::portsFolder(), c.expected / "ports");
    }
}

TEST (DataFolder, AHomeFolderNamedInLatin1KeepsItsBytes)
{
    testing_support::TemporaryFolder temporary;
    // The name holds a non-ASCII byte; the result must carry it unchanged, so raw strings are
    // compared.
    const auto home = temporary.path() / "Andr\xe0_home_folder_named_on_an_older_system_with_a_long_name";
    ScopedEnvironment homeVariable ("HOME", home.string());
    ScopedEnvironment xdg ("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ (platform::dataFolder().string(), (home / ".config" / "PrynTrigger" / "Kolvex").string());
}

TEST (DataFolder, WithoutAnAbsoluteHomeVariableItIsInThePasswordEntrysHome)
{
    const passwd* entry = ::getpwuid (::getuid());
    ASSERT_NE (entry, nullptr);
    ASSERT_EQ (entry->pw_dir[0], '/');
    // Normalised so that a trailing slash in pw_dir does not affect the comparison; homeFolder is
    // checked against pw_dir as it stands.
    const auto expected = std::filesystem::path (entry->pw_dir).lexically_normal() / ".config" / "PrynTrigger" / "Kolvex";

    // Never a folder taken from wherever the program was started.
    testing_support::TemporaryFolder elsewhere;
    // Moving the working directory makes any result built from a relative HOME show up under this
    // temporary folder.
    testing_support::ScopedWorkingDirectory workingDirectory (elsewhere.path());
    ScopedEnvironment xdg ("XDG_CONFIG_HOME", std::nullopt);
    for (const auto& home : { std::optional<std::string> (""), std::optional<std::string>(),
                              std::optional<std::string> ("relative/home") })
    {
        ScopedEnvironment homeVariable ("HOME", home);
        EXPECT_EQ (platform::dataFolder(), expected) << home.value_or ("(unset)");
        EXPECT_EQ (platform::homeFolder(), entry->pw_dir) << home.value_or ("(unset)");
    }
}

TEST (DataFolder, AUserWithoutAnyHomeHasItUnderTheRoot)
{
    // A user that the password database does not know, without HOME: as login does.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can become a user without a password entry";
    // Counts upward until a uid with no password entry is found.
    uid_t unknown = 54321;
    while (::getpwuid (unknown) != nullptr)
        ++unknown;

    // The child reports through a pipe because it ends with _exit and its results are not
    // otherwise visible to the parent.
    int channel[2];
    ASSERT_EQ (::pipe (channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        ::close (channel[0]);
        std::string report = "cannot drop privileges";
        // The group is dropped first, since setgid would be refused once setuid has given up root.
        if (::setgid (unknown) == 0 && ::setuid (unknown) == 0 && ::unsetenv ("HOME") == 0
            && ::unsetenv ("XDG_CONFIG_HOME") == 0)
            report = platform::dataFolder().string() + "|" + platform::homeFolder();
        // _exit skips the destructors and atexit handlers of the test process copied into the
        // child.
        [[maybe_unused]] const auto written = ::write (channel[1], report.data(), report.size());
        ::_exit (0);
    }
    ::close (channel[1]);
    std::string report;
    char buffer[512];
    // The read reaches end of file only once the child exits, because the parent has already
    // closed its own write end.
    for (ssize_t n; (n = ::read (channel[0], buffer, sizeof buffer)) > 0;)
        report.append (buffer, (size_t) n);
    ::close (channel[0]);
    ::waitpid (child, nullptr, 0);
    // Both the data folder and the home folder fall back to the root directory.
    EXPECT_EQ (report, "/.config/PrynTrigger/Kolvex|/");
}

TEST (HostName, IsTheSystemsHostName)
{
    char expected[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // truncated.
    ASSERT_EQ (gethostname (expected, sizeof (expected) - 1), 0);
    EXPECT_EQ (platform::hostName(), std::string (expected));
    EXPECT_FALSE (platform::hostName().empty());
}
