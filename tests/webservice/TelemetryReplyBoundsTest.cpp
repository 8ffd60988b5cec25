// Replies that go on without end, or whose lines do: each run happens in a child process,
// whose resident memory is watched while the client reads.
#include "tests/webservice/LocalHttpsService.h"
#include "tests/webservice/RawTlsService.h"

#include "model/Configuration.h"
#include "platform/BrokenPipe.h"
#include "tests/support/TestSupport.h"
#include "webservice/TelemetryThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

using namespace std::chrono_literals;
using namespace webservice_testing;

namespace
{
using Behaviour = RawTlsService::Behaviour;

// Far above what the client holds for a reply (a head of 64 KB, a body of 1 MiB, its
// buffers), far below what a reply read without bounds makes of it.
constexpr size_t allowedGrowth = 16 * 1024 * 1024;
// Where the watch gives up at once, before the machine's memory is in danger.
constexpr size_t fatalGrowth = 512 * 1024 * 1024;

size_t residentBytes()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return static_cast<size_t> (std::stoul (line.substr (6))) * 1024;
    return 0;
}

struct Case
{
    const char* name;
    RawTlsService::Exchange exchange;
};

std::string repeated (const std::string& piece, size_t bytes)
{
    std::string text;
    while (text.size() < bytes)
        text += piece;
    return text;
}

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

const std::vector<Case>& cases()
{
    static const std::vector<Case> all {
        { "a status line of 1 MB",
          { Behaviour::answer, "HTTP/1.1 200 " + std::string (1'000'000, 'x') + "\r\nContent-Length: 2\r\n\r\n{}", {} } },
        { "a status line without end", { Behaviour::answer, "HTTP/1.1 200 ", {}, std::string (65536, 'x') } },
        { "header lines without end", { Behaviour::answer, "HTTP/1.1 200 OK\r\n", {}, repeated ("a: b\r\n", 65536) } },
        { "a header line without end", { Behaviour::answer, "HTTP/1.1 200 OK\r\nX-Long: ", {}, std::string (65536, 'a') } },
        { "100 KB of short header lines",
          { Behaviour::answer, "HTTP/1.1 200 OK\r\n" + repeated ("X-Field: 0123456789abcdef\r\n", 100'000) + "Content-Length: 2\r\n\r\n{}",
            {} } },
        { "a chunk size without end", { Behaviour::answer, chunkedHead + "1", {}, std::string (65536, '0') } },
        { "a chunk extension without end", { Behaviour::answer, chunkedHead + "1;", {}, std::string (65536, 'e') } },
        { "trailer lines without end", { Behaviour::answer, chunkedHead + "2\r\n{}\r\n0\r\n", {}, repeated ("t: v\r\n", 65536) } },
        { "a body without end", { Behaviour::answer, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", {}, std::string (65536, ' ') } },
        { "a body dripping without end, a byte every 100 ms",
          { Behaviour::drip, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 100ms, std::string (1, ' ') } },
        { "no reply at all", { Behaviour::neverAnswer, {}, {} } },
    };
    return all;
}

// One run of the client (opted in: a run that went on would idle, not end) against a login
// reply of the case. Exits with 0 when the process lived on, the run ended by itself after
// the login, quietly, and the memory stayed within its bound.
[[noreturn]] void runAgainst (const Case& testCase)
{
    platform::ignoreBrokenPipes();
    std::string failure;
    {
        const auto authority = makeAuthority ("Kolvex Test CA");
        const auto server = makeServerIdentity (authority, "127.0.0.1", "IP:127.0.0.1");
        testing_support::TemporaryFolder folder;
        writeCertificatePem (authority, folder.path() / "ca.pem");
        RawTlsService service (server);
        service.script (testCase.exchange);
        auto configuration = std::make_shared<Configuration>();
        configuration->telemetryOptIn = true;

        const auto baseline = residentBytes();
        std::atomic<size_t> peak { baseline };
        std::atomic<bool> watching { true };
        std::thread watch ([&] {
            while (watching)
            {
                const auto now = residentBytes();
                peak = std::max<size_t> (peak, now);
                if (now > baseline + fatalGrowth)
                {
                    std::cerr << "the client holds more than " << fatalGrowth / (1024 * 1024) << " MB" << std::endl;
                    std::_Exit (3);
                }
                std::this_thread::sleep_for (2ms);
            }
        });

        CaughtRun run ([&] { return std::make_shared<TelemetryThread> ("127.0.0.1", service.port(), (folder.path() / "ca.pem").string()); },
                       configuration);
        // A watchdog only: every case ends within the client's own time limits.
        const auto ended = run.ends (180s);
        const auto printed = run.finish();
        watching = false;
        watch.join();
        service.stop();

        if (! ended)
            failure += "the run did not end; ";
        if (! printed.empty())
            failure += "printed: " + printed + "; ";
        if (service.paths() != std::vector<std::string> { "/login" })
            failure += std::to_string (service.paths().size()) + " requests arrived; ";
        if (peak - baseline > allowedGrowth)
            failure += "the client held " + std::to_string ((peak - baseline) / 1024) + " KB; ";
    }
    if (! failure.empty())
        std::cerr << failure << std::endl;
    std::_Exit (failure.empty() ? 0 : 1);
}

// The cases that wait out one of the client's time-outs are tests of their own, which CTest
// runs side by side.
const char* const waitingCases[] = { "a chunk extension without end", "a body dripping without end, a byte every 100 ms",
                                     "no reply at all" };

void expectBounded (const Case& testCase)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    SCOPED_TRACE (testCase.name);
    EXPECT_EXIT (runAgainst (testCase), ::testing::ExitedWithCode (0), "");
}

void expectBounded (std::string_view name)
{
    const auto found = std::find_if (cases().begin(), cases().end(), [name] (const Case& c) { return c.name == name; });
    ASSERT_NE (found, cases().end()) << name;
    expectBounded (*found);
}
} // namespace

TEST (TelemetryReplyBounds, NoReplyCrashesTheProcessHoldsUnboundedMemoryOrKeepsTheRunGoing)
{
    for (const auto& testCase : cases())
        if (std::find (std::begin (waitingCases), std::end (waitingCases), std::string_view (testCase.name)) == std::end (waitingCases))
            expectBounded (testCase);
}

TEST (TelemetryReplyBounds, AChunkExtensionWithoutEnd) { expectBounded (waitingCases[0]); }

TEST (TelemetryReplyBounds, ABodyDrippingWithoutEnd) { expectBounded (waitingCases[1]); }

TEST (TelemetryReplyBounds, NoReplyAtAll) { expectBounded (waitingCases[2]); }
