#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace std::chrono_literals;

std::string contentOf (const std::filesystem::path& file)
{
    std::ifstream in (file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

// A read held by a mount that stopped answering may return after the program began to exit:
// the thread it holds must touch nothing that the exit destroys. Run under AddressSanitizer,
// a use of a destroyed static fails the program.
TEST (Exit, AReadLetGoAfterTheExitBeganTouchesNothingTheExitDestroyed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a FUSE file system needs root";
    testing_support::TemporaryFolder folder;
    const auto out = folder.path() / "out", err = folder.path() / "err";

    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        const int o = ::open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2 (o, 1) < 0 || ::dup2 (e, 2) < 0)
            ::_exit (126);
        ::execl (KOLVEX_EXIT_PROGRAM, KOLVEX_EXIT_PROGRAM, (char*) nullptr);
        ::_exit (127);
    }

    // A run that never ends (a read waited for without a limit) fails here, not the suite.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::waitpid (child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
            FAIL() << "the program did not end:\n" << contentOf (out);
        }
        std::this_thread::sleep_for (10ms);
    }

    const auto said = contentOf (out), errors = contentOf (err);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << said << errors;
    EXPECT_EQ (said, "run: Error reading audio data (Pad 1) for scene 1.\n"
                     "held when the run ended\n"
                     "exit began\n"
                     "released and closed\n");
    EXPECT_EQ (errors.find ("Sanitizer"), std::string::npos) << errors;
}
