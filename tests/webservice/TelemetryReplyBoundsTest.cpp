// Replies that go on without end, or whose lines do, or that fall silent: each run happens
// in a child process, whose resident memory is watched while the client reads, and the
// runs that the client's time limits end are timed.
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
#include <optional>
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

// The client's own limits: a reply that sends nothing for 5 s fails, and no request goes
// on beyond 30 s however slowly its reply keeps coming; connecting (the TLS handshake
// included) has 10 s of its own, which no silence cuts short.
constexpr std::chrono::seconds silenceLimit = 5s;
constexpr std::chrono::seconds requestLimit = 30s;
constexpr std::chrono::seconds connectionLimit = 10s;

// How long a run lasts, from the client's start to the end of its worker: never shorter
// than the limit that ends it (the client's clock starts later), and shorter than twice
// it, which a limit changed several-fold crosses and a loaded machine does not.
struct Duration
{
    std::chrono::seconds atLeast;
    std::chrono::seconds below;
};
constexpr Duration endedBySilence { silenceLimit, 2 * silenceLimit };
constexpr Duration endedByTheRequestLimit { requestLimit, 2 * requestLimit };
constexpr Duration endedByTheConnectionLimit { connectionLimit, 2 * connectionLimit };

struct Case
{
    const char* name;
    RawTlsService::Exchange exchange;
    std::optional<Duration> lasts = std::nullopt;
    std::vector<std::string> paths = { "/login" }; // of the requests that arrive
};

std::string repeated (const std::string& piece, size_t bytes)
{
    std::string text;
    while (text.size() < bytes)
        text += piece;
    return text;
}

// A whole login reply whose last 40 bytes (inside its body) follow a silence.
RawTlsService::Exchange loginReplySilentFor (std::chrono::milliseconds silence)
{
    const auto reply = RawTlsService::httpReply (
        200, R"({"username":"machine","roles":["REGISTERED_MACHINE"],"access_token":"SECRET-paused","token_type":"bearer","expires_in":3600})");
    const auto cut = reply.size() - 40;
    return { Behaviour::pause, reply.substr (0, cut), silence, {}, reply.substr (cut) };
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
          { Behaviour::drip, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 100ms, std::string (1, ' ') },
          endedByTheRequestLimit },
        // Never silent for long, its head included: a check of the average rate cut it at
        // about 10 s.
        { "a reply dripping without end from its first byte, a byte every 1.5 s",
          { Behaviour::drip, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1500ms, std::string (1, ' ') },
          endedByTheRequestLimit },
        { "no reply at all", { Behaviour::neverAnswer, {}, {} }, endedBySilence },
        // Had the client waited out the silence, its login would have succeeded and the
        // run gone on; a check of the average rate let silences of 11 s through.
        { "a login reply silent for 9 s near its end", loginReplySilentFor (9s), endedBySilence },
        { "no TLS handshake", { Behaviour::noHandshake, {}, {} }, endedByTheConnectionLimit, {} },
    };
    return all;
}

// One run of the client (opted in: a run that went on would idle, not end) against a login
// reply of the case. Exits with 0 when the process lived on, the run ended by itself after
// the requests of the case (the login), quietly, in the time the case gives, and the memory
// stayed within its bound.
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

        const auto begin = std::chrono::steady_clock::now();
        CaughtRun run ([&] { return std::make_shared<TelemetryThread> ("127.0.0.1", service.port(), (folder.path() / "ca.pem").string()); },
                       configuration);
        // The case's upper bound, else a watchdog only: every case ends within the client's
        // own time limits.
        const std::chrono::milliseconds watchdog = testCase.lasts ? testCase.lasts->below : 180s;
        const auto ended = run.ends (watchdog);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - begin);
        const auto printed = run.finish();
        watching = false;
        watch.join();
        service.stop();

        if (! ended)
            failure += "the run did not end within " + std::to_string (watchdog.count()) + " ms; ";
        else if (testCase.lasts && took < testCase.lasts->atLeast)
            failure += "the run ended after " + std::to_string (took.count()) + " ms; ";
        if (! printed.empty())
            failure += "printed: " + printed + "; ";
        if (service.paths() != testCase.paths)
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
                                     "no reply at all", "a reply dripping without end from its first byte, a byte every 1.5 s",
                                     "a login reply silent for 9 s near its end", "no TLS handshake" };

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

TEST (TelemetryReplyBounds, AReplyDrippingFromItsFirstByte) { expectBounded (waitingCases[3]); }

TEST (TelemetryReplyBounds, ALoginReplySilentNearItsEnd) { expectBounded (waitingCases[4]); }

TEST (TelemetryReplyBounds, NoTlsHandshake) { expectBounded (waitingCases[5]); }
