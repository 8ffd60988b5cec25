#include "tests/webservice/LocalHttpsService.h"
#include "tests/webservice/RawTlsService.h"

#include "model/Configuration.h"
#include "platform/BrokenPipe.h"
#include "tests/support/TestSupport.h"
#include "webservice/TelemetryThread.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>

using namespace std::chrono_literals;
using namespace webservice_testing;

namespace
{
using Behaviour = RawTlsService::Behaviour;

const std::string loginPath = "/login";
const std::string machinePath = "/telemetry/registerMachine";

struct ResetCase
{
    const char* name;
    std::vector<RawTlsService::Exchange> script;
    std::vector<std::string> paths; // what reaches the service before the run ends
};

const std::vector<ResetCase>& resetCases()
{
    using Exchange = RawTlsService::Exchange;
    static const std::vector<ResetCase> cases {
        { "reset before the /login reply", { Exchange { Behaviour::resetAfterRequest, {}, {} } }, { loginPath } },
        { "reset after the head of /login", { Exchange { Behaviour::resetAfterHead, {}, {} } }, { loginPath } },
        { "401 after the head of /login, then closed",
          { Exchange { Behaviour::answerAfterHead, RawTlsService::httpReply (401, "{}"), {} } }, { loginPath } },
        { "reset before the machine registration's reply",
          { Exchange { Behaviour::answer, {}, {} }, Exchange { Behaviour::resetAfterRequest, {}, {} } },
          { loginPath, machinePath } },
        { "reset after the head of the machine registration",
          { Exchange { Behaviour::answer, {}, {} }, Exchange { Behaviour::resetAfterHead, {}, {} } },
          { loginPath, machinePath } },
    };
    return cases;
}

// In a child process: the signal state the application starts in, the start-up call when
// asked for, then one run of the client against a service that breaks the connection.
// Exits with 0 when the run ended by itself, quietly, after the expected requests.
[[noreturn]] void runAgainstResettingService (const ResetCase& testCase, bool ignoreBrokenPipesAtStartUp)
{
    std::signal (SIGPIPE, SIG_DFL);
    if (ignoreBrokenPipesAtStartUp)
        platform::ignoreBrokenPipes();

    int status = 0;
    const auto fail = [&status] (const std::string& why) {
        std::cerr << why << std::endl;
        status = 1;
    };
    {
        const auto authority = makeAuthority ("Kolvex Test CA");
        const auto server = makeServerIdentity (authority, "127.0.0.1", "IP:127.0.0.1");
        testing_support::TemporaryFolder folder;
        writeCertificatePem (authority, folder.path() / "ca.pem");
        RawTlsService service (server);
        for (const auto& exchange : testCase.script)
            service.script (exchange);

        auto configuration = std::make_shared<Configuration>();
        configuration->telemetryOptIn = true; // a run that went on would idle, not end

        CaughtRun run ([&] { return std::make_shared<TelemetryThread> ("127.0.0.1", service.port(), (folder.path() / "ca.pem").string()); },
                       configuration);
        if (! run.ends (20s))
            fail ("the run did not end");
        if (const auto printed = run.finish(); ! printed.empty())
            fail ("printed: " + printed);
        service.stop();
        if (service.paths() != testCase.paths)
            fail ("unexpected requests");
    }
    std::_Exit (status);
}
} // namespace

// The client writes to its connections without raising SIGPIPE: a reset ends not even a
// process that has left the signal at its default.
TEST (TelemetryReset, ProcessThatDoesNotIgnoreBrokenPipesSurvivesAReset)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    for (const auto& testCase : resetCases())
    {
        SCOPED_TRACE (testCase.name);
        EXPECT_EXIT (runAgainstResettingService (testCase, false), ::testing::ExitedWithCode (0), "");
    }
}

TEST (TelemetryReset, ProcessSurvivesAResetAndTheRunEndsQuietly)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    for (const auto& testCase : resetCases())
    {
        SCOPED_TRACE (testCase.name);
        EXPECT_EXIT (runAgainstResettingService (testCase, true), ::testing::ExitedWithCode (0), "");
    }
}
