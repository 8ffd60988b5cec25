/*
 * Runs the telemetry client against local HTTPS services: a scriptable LocalHttpsService for
 * well-formed exchanges and a RawTlsService that can stall, drip, reset or skip the handshake. The
 * fixture writes the suite's CA into a temporary folder, sends standard output into a buffer, and
 * startClientOn builds a TelemetryThread, gives it the shared configuration, starts it and records
 * the threads that appeared as the worker. Tests wait for the worker to end, idle or block, then
 * finish() destroys the client and returns what it printed. Assertions compare the paths, headers
 * and bodies the service recorded, the printed text and how long destruction took, and TearDown
 * checks that no token or password text was printed in the whole test.
 */
#include "tests/webservice/LocalHttpsService.h"
#include "tests/webservice/RawTlsService.h"

#include "model/Configuration.h"
#include "platform/BrokenPipe.h"
#include "tests/support/TestSupport.h"
#include "webservice/TelemetryThread.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <iostream>
#include <sstream>

using namespace std::chrono_literals;
using namespace webservice_testing;

// As in the application, before any thread: a broken-off request writes its TLS close to
// a dead connection. (The HTTP server library ignores the signal too, but only once a
// service has been made.)
[[maybe_unused]] static const bool brokenPipesIgnored = (platform::ignoreBrokenPipes(), true);

namespace
{
// Paths as the services record them; a complete run requests them in this order, with a second
// login between machine and user when the first login's roles call for it.
const std::string loginPath = "/login";
const std::string machinePath = "/telemetry/registerMachine";
const std::string userPath = "/telemetry/registerUser";
const std::string devicePath = "/telemetry/registerDevice";

// A timeout here fails the assertion that waits, so a generous bound does not hide a hang, it only
// gives a loaded machine room.
constexpr auto patience = 10s; // upper bound for things that normally take milliseconds

#if defined(__SANITIZE_THREAD__)
// GCC defines __SANITIZE_THREAD__ under -fsanitize=thread; the flag lets the opt-in test skip its
// unsynchronised write there.
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif

// One CA and its certificates for the whole suite; key generation is the slow part.
struct Certificates
{
    // authority and otherAuthority come from two separate makeAuthority calls with the same name,
    // so a certificate from the other one carries a matching issuer name yet is not signed by the
    // key in ca.pem.
    Identity authority = makeAuthority ("Kolvex Test CA");
    Identity server = makeServerIdentity (authority, "127.0.0.1", "IP:127.0.0.1");
    Identity otherAuthority = makeAuthority ("Kolvex Test CA");
    Identity serverOfOtherAuthority = makeServerIdentity (otherAuthority, "127.0.0.1", "IP:127.0.0.1");
    Identity serverForOtherAddress = makeServerIdentity (authority, "127.0.0.2", "IP:127.0.0.2");
};

const Certificates& certificates()
{
    // Function-local static: built once on first use, with initialisation the language makes
    // thread-safe, then shared by every test in the process so key generation is paid once.
    static const Certificates instance;
    return instance;
}

// The body in gzip's format, as a service would send it with "Content-Encoding: gzip".
std::string gzipped (const std::string& text)
{
    // Zero-initialised so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream stream {};
    // windowBits 15 + 16 makes zlib write a gzip header and trailer instead of a zlib wrapper; 8
    // is the memory level.
    if (deflateInit2 (&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error ("deflateInit2");
    // deflateBound gives an output size that holds the whole input, so a single deflate call with
    // Z_FINISH can reach Z_STREAM_END; the string is then trimmed to total_out.
    std::string packed (deflateBound (&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*> (const_cast<char*> (text.data()));
    stream.avail_in = static_cast<uInt> (text.size());
    stream.next_out = reinterpret_cast<Bytef*> (packed.data());
    stream.avail_out = static_cast<uInt> (packed.size());
    const auto result = deflate (&stream, Z_FINISH);
    packed.resize (stream.total_out);
    deflateEnd (&stream);
    // Checked only after deflateEnd so the stream's memory is released on the failing path too.
    if (result != Z_STREAM_END)
        throw std::runtime_error ("deflate");
    return packed;
}

// A login reply of exactly the given size in bytes, padded with a key the client ignores.
std::string loginReplyOfSize (size_t size)
{
    // The padding fills exactly the bytes left, so size must be at least start plus end;
    // loginReplyOfSize (1024 * 1024) gives a body of exactly 1 MiB, the size the limit test
    // accepts, and one byte more is refused.
    const std::string start = R"({"username":"m","roles":["REGISTERED_MACHINE"],"access_token":"SECRET-big","token_type":"bearer","expires_in":1,"padding":")";
    const std::string end = R"("})";
    return start + std::string (size - start.size() - end.size(), 'x') + end;
}

std::string loginReplyWithToken (const std::string& tokenJson, const std::string& roles = R"(["REGISTERED_MACHINE"])")
{
    return R"({"username":"m","roles":)" + roles + R"(,"access_token":")" + tokenJson
           + R"(","token_type":"bearer","expires_in":1})";
}

std::string systemHostName()
{
    std::array<char, 256> name {};
    // Reading at most size - 1 bytes into a zeroed array leaves a terminating NUL even if the name
    // is cut short; on failure the empty name makes the body comparisons fail visibly.
    if (gethostname (name.data(), name.size() - 1) != 0)
        return {};
    return name.data();
}

// A new fixture per test: a fresh temporary folder with ca.pem, a fresh configuration and a fresh
// output buffer, so nothing from one test's client or service reaches the next.
class TelemetryThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // ca.pem holds only the suite authority, which is what makes the other authority's server
        // untrusted.
        writeCertificatePem (certificates().authority, caFile());
        // Each test that opts in flips this field after SetUp and before startClient, so the
        // client sees the value it is started with.
        configuration = registeredUser (false); // not opted in: the run ends by itself after the device
        // rdbuf swaps the stream's buffer and returns the old one; until TearDown everything the
        // client writes to std::cout goes into output.
        previousOutput = std::cout.rdbuf (output.rdbuf());
    }

    void TearDown() override
    {
        // Destroying the client before restoring std::cout keeps any last text from the worker in
        // the buffer, where the checks below can see it.
        finish();
        std::cout.rdbuf (previousOutput);
        // Nothing secret ever reaches standard output.
        EXPECT_EQ (everything.find ("SECRET"), std::string::npos) << everything;
        // The login body's password starts with this prefix, so its appearance in the output would
        // mean the request body was printed.
        EXPECT_EQ (everything.find ("MD5:"), std::string::npos) << everything;
    }

    std::filesystem::path caFile() const { return folder.path() / "ca.pem"; }

    LocalHttpsService& serve (const Identity& identity)
    {
        // Assigning a new service destroys the previous one, so each loop iteration starts with an
        // empty request log and its own script.
        service = std::make_unique<LocalHttpsService> (identity);
        return *service;
    }
    LocalHttpsService& serve() { return serve (certificates().server); }

    // Starts a client against the service. The thread that appears with start is its
    // worker: when that thread has gone, the run is over.
    void startClient() { startClientOn (service->port()); }

    void startClientOn (int port)
    {
        // Snapshot taken before construction and start, so every thread that exists afterwards and
        // not before counts as the worker.
        const auto before = threadIds();
        telemetry = std::make_shared<TelemetryThread> ("127.0.0.1", port, caFile().string());
        telemetry->setConfiguration (configuration);
        telemetry->start();
        worker = testing_support::threadsStartedSince (before);
    }

    ::testing::AssertionResult workerEnds (std::chrono::milliseconds timeout = patience)
    {
        // Succeeds once none of the recorded worker threads is still present within the timeout.
        if (waitForThreadsToEnd (worker, timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the worker is still running";
    }

    // The worker is in its idle loop: blocked in the loop's sleep, its only one.
    ::testing::AssertionResult workerIdles() const
    {
        if (waitForSystemCall (worker, { SYS_clock_nanosleep, SYS_nanosleep }, patience))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the worker never reached its idle loop";
    }

    // The worker waits for the service to go on: blocked on its connection.
    ::testing::AssertionResult workerWaitsForTheService() const
    {
        // These calls exist on every Linux architecture; poll and select are added only where the
        // platform still defines them, since some architectures have only the p-variants.
        std::set<long> waits { SYS_ppoll, SYS_pselect6, SYS_read, SYS_recvfrom };
#if defined(SYS_poll)
        waits.insert (SYS_poll);
#endif
#if defined(SYS_select)
        waits.insert (SYS_select);
#endif
        if (waitForSystemCall (worker, waits, patience))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the worker never waited on its connection";
    }

    // Destroys the client, as quitting does.
    long millisecondsToDestroy()
    {
        // steady_clock, so a change of the system clock during destruction cannot shorten or
        // lengthen the measurement.
        const auto begin = std::chrono::steady_clock::now();
        finish();
        return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - begin).count();
    }

    // Joins the worker and returns what it printed since the last call.
    std::string finish()
    {
        // Releasing the fixture's reference destroys the client as quitting does, so everything
        // the worker printed is in the buffer before it is read.
        telemetry.reset();
        auto printed = output.str();
        // Clearing the buffer makes the next call return only new text, while everything keeps the
        // whole for TearDown's check.
        output.str ({});
        everything += printed;
        return printed;
    }

    testing_support::TemporaryFolder folder;
    std::shared_ptr<Configuration> configuration;
    std::unique_ptr<LocalHttpsService> service;
    std::shared_ptr<TelemetryThread> telemetry;
    // Thread ids of the client's worker, filled by startClientOn and used by the wait helpers
    // above.
    std::set<int> worker;

private:
    std::ostringstream output;
    // All text printed during the test, collected across every finish() call.
    std::string everything;
    std::streambuf* previousOutput = nullptr;
};
} // namespace

TEST_F (TelemetryThreadTest, RolesDecideWhetherTheMachineLogsInAgain)
{
    struct Case
    {
        std::string roles;
        std::vector<std::string> paths;
        std::string userToken;
    };
    // Only the exact role string "REGISTERED_MACHINE" spares the second login; lower case, a
    // trailing space and a missing letter all count as absent, and the user and device requests
    // then carry the second login's token.
    const std::vector<Case> cases {
        { R"(["REGISTERED_MACHINE"])", { loginPath, machinePath, userPath, devicePath }, "SECRET-token-1" },
        { R"(["USER","REGISTERED_MACHINE"])", { loginPath, machinePath, userPath, devicePath }, "SECRET-token-1" },
        { R"([])", { loginPath, machinePath, loginPath, userPath, devicePath }, "SECRET-token-2" },
        { R"(["registered_machine"])", { loginPath, machinePath, loginPath, userPath, devicePath }, "SECRET-token-2" },
        { R"(["REGISTERED_MACHINE "])", { loginPath, machinePath, loginPath, userPath, devicePath }, "SECRET-token-2" },
        { R"(["REGISTERED_MACHIN"])", { loginPath, machinePath, loginPath, userPath, devicePath }, "SECRET-token-2" },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.roles);
        // A new service per case, so its paths and the order of its issued tokens start over.
        serve().setLoginRoles (testCase.roles);
        startClient();
        // Not opted in, so after the device registration the worker ends by itself.
        ASSERT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        EXPECT_EQ (service->paths(), testCase.paths);

        const auto requests = service->requests();
        for (const auto& request : requests)
        {
            // Login carries no Authorization header; the machine registration uses the first
            // login's token, and user and device use whichever token the latest successful login
            // gave.
            if (request.path == loginPath)
                EXPECT_FALSE (request.hasAuthorization);
            else if (request.path == machinePath)
                EXPECT_EQ (request.authorization, "Bearer SECRET-token-1");
            else
                EXPECT_EQ (request.authorization, "Bearer " + testCase.userToken) << request.path;
        }
    }
}

TEST_F (TelemetryThreadTest, BodiesReachTheServiceInTheirExactForm)
{
    serve();
    // Whole seconds since the epoch taken before start and after the worker ends bracket the time
    // the client puts into its password.
    const auto before = std::chrono::duration_cast<std::chrono::seconds> (
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    startClient();
    ASSERT_TRUE (workerEnds());
    const auto after = std::chrono::duration_cast<std::chrono::seconds> (
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    EXPECT_EQ (finish(), "");

    const auto requests = service->requests();
    ASSERT_EQ (requests.size(), 4u);
    for (const auto& request : requests)
        EXPECT_EQ (request.contentType, "application/json") << request.path;

    // Login: the password is "MD5:" + digest of (T followed by the machine id) + ":" + T.
    const auto& login = requests[0].body;
    const std::string loginStart = R"({"password":"MD5:)";
    const std::string loginEnd = R"(","username":")" + configuration->machineUuid + R"("})";
    ASSERT_EQ (login.rfind (loginStart, 0), 0u) << login;
    ASSERT_GT (login.size(), loginStart.size() + loginEnd.size());
    ASSERT_EQ (login.substr (login.size() - loginEnd.size()), loginEnd) << login;
    // Starting four characters back keeps the "MD5:" prefix, so the password is "MD5:" + 32 hex
    // digits + ":" + T; with T = 12345 it is 42 characters, ':' sits at index 36 and T starts at
    // 37.
    const auto password = login.substr (loginStart.size() - 4, login.size() - loginEnd.size() - loginStart.size() + 4);
    // Longer than 38 characters means T has at least two digits.
    ASSERT_GT (password.size(), 38u) << password;
    const auto digest = password.substr (4, 32);
    ASSERT_EQ (password[36], ':') << password;
    const auto time = password.substr (37);
    // Only digits and no leading zero, so T is a plain decimal number and stoll reads all of it.
    ASSERT_EQ (time.find_first_not_of ("0123456789"), std::string::npos) << time;
    ASSERT_NE (time[0], '0');
    EXPECT_GE (std::stoll (time), before);
    EXPECT_LE (std::stoll (time), after);
    EXPECT_EQ (digest, md5Hex (time + configuration->machineUuid));

    // Exact bodies: keys in sorted order with no spaces, which is how nlohmann::json dumps its
    // default map-based objects; the values come from the configuration and the system.
    EXPECT_EQ (requests[1].body, R"({"hostname":")" + systemHostName() + R"(","platform":")"
                                     + juce::SystemStats::getOperatingSystemName().toStdString()
                                     + R"(","releaseChannel":"BETA","swVersion":"1.2.0"})");
    EXPECT_EQ (requests[2].body, "{\"email\":\"zoe@example.org\",\"firstName\":\"Zo\xc3\xab\","
                                 "\"lastName\":\"\xc3\x98stergaard\",\"newsletterSubscription\":false,"
                                 "\"uuid\":\"11111111-2222-3333-4444-555555555555\"}");
    EXPECT_EQ (requests[3].body,
               R"x({"fwVersion":"1.04","type":"PrynTrigger (Gen. 1)","uuid":"bb75e4fa-60b7-9208-d66d-1a30e5f571c1"})x");
}

TEST_F (TelemetryThreadTest, StatusOtherThan200EndsTheRunWithoutParsingOrPrinting)
{
    // Opted in: a run that went on to idle would keep its worker alive.
    configuration->telemetryOptIn = true;
    // Four statuses times four steps gives sixteen runs, each against a fresh service that fails
    // at one step.
    const std::vector<std::string> sequence { loginPath, machinePath, userPath, devicePath };
    for (const int status : { 201, 204, 401, 500 })
    {
        for (size_t failing = 0; failing < sequence.size(); ++failing)
        {
            SCOPED_TRACE (std::to_string (status) + " on " + sequence[failing]);
            // The body would not parse, so an empty output shows the status was checked before any
            // parsing.
            serve().script (sequence[failing], Reply { status, "not json {", 0ms, false, {} });
            startClient();
            ASSERT_TRUE (workerEnds());
            EXPECT_EQ (finish(), "");
            // Only the requests up to and including the failing one reach the service; failing on
            // the machine registration, for example, leaves just login and machine.
            EXPECT_EQ (service->paths(),
                       std::vector<std::string> (sequence.begin(), sequence.begin() + static_cast<long> (failing) + 1));
        }
    }
}

TEST_F (TelemetryThreadTest, FailedSecondLoginLeavesTheFirstTokenInForce)
{
    // A refused second login, and one whose connection breaks: either way the next
    // request is judged on its own result.
    const std::vector<std::pair<const char*, Reply>> cases {
        { "status 500", Reply { 500, "{}", 0ms, false, {} } },
        { "broken connection", Reply { 200, "", 0ms, true, {} } },
    };
    // Empty roles force a second login; the first scripted login reply answers the first login and
    // the second one the second.
    for (const auto& [name, secondLogin] : cases)
    {
        SCOPED_TRACE (name);
        auto& local = serve();
        local.setLoginRoles ("[]");
        local.script (loginPath, Reply {
                                     200,
                                     R"({"username":"m","roles":[],"access_token":"SECRET-token-first","token_type":"bearer","expires_in":1})",
                                     0ms, false, {} });
        local.script (loginPath, secondLogin);
        startClient();
        ASSERT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        const auto requests = service->requests();
        ASSERT_EQ (service->paths(), (std::vector<std::string> { loginPath, machinePath, loginPath, userPath, devicePath }));
        // requests[3] and [4] are the user and device registrations, after the failed second
        // login.
        EXPECT_EQ (requests[3].authorization, "Bearer SECRET-token-first");
        EXPECT_EQ (requests[4].authorization, "Bearer SECRET-token-first");
    }
}

TEST_F (TelemetryThreadTest, ReplyThatFailsToConvertEndsTheRunWithItsErrorPrinted)
{
    configuration->telemetryOptIn = true;
    struct Case
    {
        std::string path;
        std::string body;
        size_t requestsSent;
        std::string printed;
    };
    // Each case fails at one step and stops the run there: a device reply of "{}" fails on its
    // uuid after all four requests, a login without expires_in after one.
    const std::vector<Case> cases {
        { devicePath, "{}", 4, "[json.exception.out_of_range.403] key 'uuid' not found\n" },
        { loginPath, R"({"username":"m","roles":[],"access_token":"SECRET-x","token_type":"bearer"})", 1,
          "[json.exception.out_of_range.403] key 'expires_in' not found\n" },
        { loginPath, R"({"username":"m","roles":"REGISTERED_MACHINE","access_token":"SECRET-x","token_type":"b","expires_in":1})",
          1, "[json.exception.type_error.302] type must be array, but is string\n" },
        { machinePath, "not json", 2, "" },
        { userPath, R"({"uuid":"u","firstName":"f","lastName":"l","email":"e","newsletterSubscription":0})", 3,
          "[json.exception.type_error.302] type must be boolean, but is number\n" },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.path + " " + testCase.body);
        serve().script (testCase.path, Reply { 200, testCase.body, 0ms, false, {} });
        startClient();
        ASSERT_TRUE (workerEnds());
        const auto printed = finish();
        // A parse error's text varies with the input, so for the machine case only its start is
        // compared.
        if (testCase.printed.empty())
            EXPECT_EQ (printed.rfind ("[json.exception.parse_error.101]", 0), 0u) << printed;
        else
            EXPECT_EQ (printed, testCase.printed);
        EXPECT_EQ (service->requests().size(), testCase.requestsSent);
    }
}

TEST_F (TelemetryThreadTest, BrokenLoginReplyIsReportedWithoutItsText)
{
    // The body is cut off inside the token's string; only the message start is compared, and
    // TearDown checks the token's text is not in the output.
    serve().script (loginPath, Reply { 200, R"({"roles":[],"access_token":"SECRET-abcdef)", 0ms, false, {} });
    startClient();
    ASSERT_TRUE (workerEnds());
    const auto printed = finish();
    EXPECT_EQ (printed.rfind ("[json.exception.parse_error.101] parse error at line 1", 0), 0u) << printed;
    EXPECT_EQ (service->requests().size(), 1u);
}

TEST_F (TelemetryThreadTest, ServerWithoutTrustedCertificateGetsNoRequest)
{
    // Opted in, so an ending worker shows the failed handshake stops the run instead of leading to
    // idling.
    configuration->telemetryOptIn = true;
    const std::vector<std::pair<const char*, const Identity*>> cases {
        { "issued by another CA", &certificates().serverOfOtherAuthority },
        { "issued for another address", &certificates().serverForOtherAddress },
    };
    for (const auto& [name, identity] : cases)
    {
        SCOPED_TRACE (name);
        serve (*identity);
        startClient();
        ASSERT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        // No request at all reaches the service: the handshake fails before anything is written.
        EXPECT_TRUE (service->requests().empty());
    }
}

TEST_F (TelemetryThreadTest, DestroyedBeforeStartNeitherWaitsNorSends)
{
    serve();
    // Snapshot to prove that constructing and destroying unstarted clients makes no thread.
    const auto before = threadIds();
    // Without a worker there is nothing to wait for. The shortest wait the client has is its
    // 500 ms idle step: destroying twenty clients that each waited one would take 10 s,
    // which half of that tells apart from a loaded machine's delays.
    constexpr int clients = 20;
    std::vector<std::shared_ptr<TelemetryThread>> unstarted;
    for (int i = 0; i < clients; ++i)
    {
        unstarted.push_back (std::make_shared<TelemetryThread> ("127.0.0.1", service->port(), caFile().string()));
        unstarted.back()->setConfiguration (configuration);
    }
    const auto begin = std::chrono::steady_clock::now();
    unstarted.clear();
    // The bound is 20 × 500 ms / 2 = 5000 ms.
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - begin).count(),
               (clients * 500ms / 2).count());
    EXPECT_TRUE (testing_support::threadsStartedSince (before).empty());
    service->stop();
    EXPECT_TRUE (service->requests().empty());
}

TEST_F (TelemetryThreadTest, DestroyedWhileIdlingReturnsWithinAboutHalfASecond)
{
    configuration->telemetryOptIn = true;
    serve();
    startClient();
    // Waiting for all four requests and then the idle sleep makes the destruction below time only
    // the idle loop's stop.
    ASSERT_TRUE (service->waitForRequests (4, patience));
    ASSERT_TRUE (workerIdles());

    const auto begin = std::chrono::steady_clock::now();
    telemetry.reset();
    // Within one 500 ms step of its sleep. A worker that did not look at the stop would idle
    // for ever, one that slept for seconds at a time that long; 1.5 s leaves a loaded
    // machine a second over the step.
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - begin).count(), 1500);
    EXPECT_EQ (service->requests().size(), 4u);
}

TEST_F (TelemetryThreadTest, DestroyedDuringAHangingRequestAbortsItAndSendsNothingAfter)
{
    using Behaviour = RawTlsService::Behaviour;
    using Exchange = RawTlsService::Exchange;
    configuration->telemetryOptIn = true;
    struct Case
    {
        const char* name;
        std::vector<Exchange> script;
        // Tells when the worker has reached the stage under test: a connection accepted, a request
        // received, or a first byte dripped.
        std::function<bool (const RawTlsService&)> underWay;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases {
        { "no TLS handshake", { Exchange { Behaviour::noHandshake, {}, {} } },
          [] (const RawTlsService& raw) { return raw.waitForConnections (1, patience); }, {} },
        { "a login never answered", { Exchange { Behaviour::neverAnswer, {}, {} } },
          [] (const RawTlsService& raw) { return raw.waitForRequests (1, patience); }, { loginPath } },
        { "a machine registration never answered",
          { Exchange { Behaviour::answer, {}, {} }, Exchange { Behaviour::neverAnswer, {}, {} } },
          [] (const RawTlsService& raw) { return raw.waitForRequests (2, patience); }, { loginPath, machinePath } },
        { "a login reply dripping a byte every 4 s", { Exchange { Behaviour::drip, {}, 4s } },
          [] (const RawTlsService& raw) { return raw.waitForDrippedBytes (1, patience); }, { loginPath } },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        RawTlsService raw (certificates().server);
        for (const auto& exchange : testCase.script)
            raw.script (exchange);
        // The raw service is not the fixture's service, so the client is pointed at its port
        // directly.
        startClientOn (raw.port());
        ASSERT_TRUE (testCase.underWay (raw));
        // Together the two waits make destruction happen while the worker is blocked on its
        // socket, not before it gets there.
        ASSERT_TRUE (workerWaitsForTheService());

        // The request is broken off at once, and the worker looks at the stop at least once
        // a second in any case. Waiting for the request instead would take until the client's
        // own limits end it: 5 s without a byte, 10 s to connect.
        EXPECT_LT (millisecondsToDestroy(), 3000);
        raw.stop();
        // After stop, the recorded paths show nothing followed the hanging request; in the machine
        // registration case only login and machine arrived.
        EXPECT_EQ (raw.paths(), testCase.paths);
    }
}

TEST_F (TelemetryThreadTest, DestroyedRightAfterStartReturnsAtOnce)
{
    // Whatever the worker is doing at that moment (not yet started, making its socket,
    // connecting, in the handshake), a server that never completes the handshake cannot
    // hold it.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        SCOPED_TRACE (attempt);
        RawTlsService raw (certificates().server);
        raw.script ({ RawTlsService::Behaviour::noHandshake, {}, {} });
        startClientOn (raw.port());
        // The delay grows from 0 to 9.5 ms in 0.5 ms steps, so destruction meets the worker at
        // different stages of connecting.
        std::this_thread::sleep_for (std::chrono::microseconds (attempt * 500));
        // As above: a worker held by the handshake would take the 10 s a connection may take.
        EXPECT_LT (millisecondsToDestroy(), 3000);
        raw.stop();
        // The handshake never completes, so no request can arrive.
        EXPECT_TRUE (raw.paths().empty());
    }
}

TEST_F (TelemetryThreadTest, WithdrawnOptInEndsTheIdleLoop)
{
    if (underThreadSanitizer)
        GTEST_SKIP() << "the opt-in is a plain field, written here while the worker reads it";

    configuration->telemetryOptIn = true;
    serve();
    startClient();
    ASSERT_TRUE (service->waitForRequests (4, patience));
    ASSERT_TRUE (workerIdles());

    // Written from the test thread while the worker reads it; the worker must notice within about
    // one 500 ms idle step plus slack.
    configuration->telemetryOptIn = false;
    EXPECT_TRUE (workerEnds (1500ms));
    // No request is sent on the way out of the idle loop.
    EXPECT_EQ (service->requests().size(), 4u);
}

TEST_F (TelemetryThreadTest, StartingTwiceRunsOnce)
{
    serve();
    startClient();
    // A second start on the same client; the four requests show only one run took place.
    telemetry->start();
    ASSERT_TRUE (workerEnds());
    EXPECT_EQ (finish(), "");
    EXPECT_EQ (service->requests().size(), 4u);
}

TEST_F (TelemetryThreadTest, StartedWithoutConfigurationSendsNothing)
{
    serve();
    const auto before = threadIds();
    // No setConfiguration call, so the client starts with no configuration at all.
    telemetry = std::make_shared<TelemetryThread> ("127.0.0.1", service->port(), caFile().string());
    telemetry->start();
    worker = testing_support::threadsStartedSince (before);
    ASSERT_TRUE (workerEnds());
    EXPECT_EQ (finish(), "");
    EXPECT_TRUE (service->requests().empty());
}

TEST_F (TelemetryThreadTest, ReplyLargerThanAMegabyteOrCompressedIsAFailedRequest)
{
    configuration->telemetryOptIn = true; // a run that went on would idle, not end
    // The limit is inclusive: a reply of exactly 1048576 bytes is accepted, one of 1048577 bytes
    // is refused.
    const size_t limit = 1024 * 1024;
    const httplib::Headers gzipEncoded { { "Content-Encoding", "gzip" } };
    const std::string machineReply = R"({"hostname":"h","platform":"p","releaseChannel":"r","swVersion":"s"})";
    // The machine reply with its closing brace replaced by a 2,000,000-character padding key,
    // still valid JSON, so only its size can make it fail.
    const auto bigMachineReply = machineReply.substr (0, machineReply.size() - 1) + R"(,"padding":")"
                                 + std::string (2'000'000, 'x') + R"("})";
    struct Case
    {
        const char* name;
        std::string path;
        Reply reply;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases {
        { "a login reply of 1 MiB", loginPath, Reply { 200, loginReplyOfSize (limit) },
          { loginPath, machinePath, userPath, devicePath } },
        { "a login reply of 1 MiB in chunks", loginPath,
          Reply { 200, loginReplyOfSize (limit), 0ms, false, {}, {}, true },
          { loginPath, machinePath, userPath, devicePath } },
        { "a login reply of 1 MiB and one byte", loginPath,
          Reply { 200, loginReplyOfSize (limit + 1) }, { loginPath } },
        { "a login reply of 2 MB", loginPath, Reply { 200, loginReplyOfSize (2'000'000) },
          { loginPath } },
        { "a login reply of 2 MB in chunks", loginPath,
          Reply { 200, loginReplyOfSize (2'000'000), 0ms, false, {}, {}, true }, { loginPath } },
        { "a machine reply of 2 MB", machinePath, Reply { 200, bigMachineReply },
          { loginPath, machinePath } },
        { "a gzip-encoded login reply", loginPath,
          Reply { 200, gzipped (loginReplyWithToken ("SECRET-packed")), 0ms, false, {}, gzipEncoded },
          { loginPath } },
        { "a gzip-encoded machine reply", machinePath,
          Reply { 200, gzipped (machineReply), 0ms, false, {}, gzipEncoded },
          { loginPath, machinePath } },
        // Megabytes of zeros packed into a few kilobytes.
        { "a gzip bomb", loginPath,
          Reply { 200, gzipped (std::string (50'000'000, '\0')), 0ms, false, {}, gzipEncoded },
          { loginPath } },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        serve().script (testCase.path, testCase.reply);
        startClient();
        // When all four requests are expected the opted-in run goes on to idle, so the wait is for
        // the requests instead of the worker's end.
        if (testCase.paths.size() == 4)
            EXPECT_TRUE (service->waitForRequests (4, patience));
        else
            EXPECT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        service->stop();
        EXPECT_EQ (service->paths(), testCase.paths);
        // Nor is compression asked for.
        for (const auto& request : service->requests())
            for (const auto& encoding : request.acceptEncodings)
                EXPECT_EQ (encoding, "identity") << request.path;
    }
}

TEST_F (TelemetryThreadTest, TokenOutsidePrintableAsciiIsAFailedLogin)
{
    configuration->telemetryOptIn = true;
    // A whole second request hidden in the token, were it written into the header as it is.
    const std::string injection = R"(SECRET-a\r\nContent-Length: 0\r\n\r\nPOST /injected HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{})";
    const std::vector<std::pair<const char*, std::string>> tokens {
        { "CR/LF and a second request", injection },
        { "a line feed", R"(SECRET-a\nX-Injected: 1)" },
        { "a carriage return", R"(SECRET-a\rX-Injected: 1)" },
        { "a tab", R"(SECRET-a\tb)" },
        { "a NUL byte", R"(SECRET-a\u0000b)" },
        { "DEL", R"(SECRET-a\u007fb)" },
        { "a letter beyond ASCII", "SECRET-\xc3\xa9" },
    };
    for (const auto& [name, token] : tokens)
    {
        SCOPED_TRACE (name);
        serve().script (loginPath, Reply { 200, loginReplyWithToken (token) });
        // Opted in, yet the worker ends: a refused token ends the run after the single login.
        startClient();
        ASSERT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        service->stop();
        EXPECT_EQ (service->paths(), std::vector<std::string> { loginPath });

        // At the second login the failure leaves the first token in force.
        auto& local = serve();
        // The first login gives a valid token with no roles, which forces a second login whose
        // reply carries the bad token.
        local.script (loginPath, Reply { 200, loginReplyWithToken ("SECRET-first", "[]") });
        local.script (loginPath, Reply { 200, loginReplyWithToken (token, "[]") });
        startClient();
        // Five requests instead of the worker's end, since this opted-in run goes on to idle.
        ASSERT_TRUE (service->waitForRequests (5, patience));
        EXPECT_EQ (finish(), "");
        service->stop();
        const auto requests = service->requests();
        ASSERT_EQ (service->paths(), (std::vector<std::string> { loginPath, machinePath, loginPath, userPath, devicePath }));
        EXPECT_EQ (requests[3].authorization, "Bearer SECRET-first");
        EXPECT_EQ (requests[4].authorization, "Bearer SECRET-first");
    }
}

TEST_F (TelemetryThreadTest, RequestsAreSentByteForByteAsAlways)
{
    RawTlsService raw (certificates().server);
    // Nothing is scripted, so the raw service answers each request and the run completes with all
    // four.
    startClientOn (raw.port());
    ASSERT_TRUE (workerEnds());
    EXPECT_EQ (finish(), "");
    raw.stop();

    ExpectedRequests expected;
    // The Host field carries the port, as an HTTP client writes it for a non-default port.
    expected.hostField = "127.0.0.1:" + std::to_string (raw.port());
    expected.token = "SECRET-raw-token";
    expected.machineUuid = configuration->machineUuid;
    expected.machineBody = R"({"hostname":")" + systemHostName() + R"(","platform":")"
                           + juce::SystemStats::getOperatingSystemName().toStdString()
                           + R"(","releaseChannel":"BETA","swVersion":"1.2.0"})";
    expected.userBody = "{\"email\":\"zoe@example.org\",\"firstName\":\"Zo\xc3\xab\",\"lastName\":\"\xc3\x98stergaard\","
                        "\"newsletterSubscription\":false,\"uuid\":\"11111111-2222-3333-4444-555555555555\"}";
    expected.deviceBody = R"x({"fwVersion":"1.04","type":"PrynTrigger (Gen. 1)","uuid":"bb75e4fa-60b7-9208-d66d-1a30e5f571c1"})x";
    // An empty difference means every raw request, head and body, matched the expected form.
    EXPECT_EQ (differenceFromExpected (raw.requests(), expected), "");
}

TEST_F (TelemetryThreadTest, ReplyThatIsNotJsonIsReportedWithoutAnyOfItsText)
{
    configuration->telemetryOptIn = true;
    // The parser quotes the text it stopped at: a string broken off by a control character
    // or a bad byte, a number too large for a double (a whole body of digits, too).
    const std::string syntaxError = "[json.exception.parse_error.101] parse error at line 1, column ";
    const std::string numberOverflow = "[json.exception.out_of_range.406] number overflow\n";
    std::string digits;
    // The 16-digit block is repeated 62,500 times, giving a body of exactly 1,000,000 digits that
    // is one number far too large for a double.
    while (digits.size() < 1'000'000)
        digits += "2718281828459045";
    struct Case
    {
        std::string path;
        std::string body;
        std::string printedStart;
    };
    const std::vector<Case> cases {
        { loginPath, "{\"username\":\"m\",\"roles\":[],\"access_token\":\"SECRET-quoted\x01\"}", syntaxError },
        { machinePath, "{\"hostname\":\"REPLY-host\x01\"}", syntaxError },
        { userPath, "{\"email\":\"REPLY-zoe@example.org\x01\"}", syntaxError },
        { devicePath, "{\"uuid\":\"REPLY-device\x02\"}", syntaxError },
        { userPath, "{\"email\":\"REPLY-zoe@example.org\xff\"}", syntaxError },
        { loginPath,
          R"({"username":"m","roles":[],"access_token":"SECRET-x","token_type":"b","expires_in":-2718281828459045e99999})",
          numberOverflow },
        { machinePath, digits, numberOverflow },
    };
    for (const auto& [path, body, printedStart] : cases)
    {
        SCOPED_TRACE (path + " " + escaped (body.substr (0, 120)));
        serve().script (path, Reply { 200, body });
        startClient();
        ASSERT_TRUE (workerEnds());
        const auto printed = finish();
        EXPECT_EQ (printed.rfind (printedStart, 0), 0u) << printed.substr (0, 1000);
        // Neither the marker put into the replies nor any run of the digits may appear in the
        // message.
        for (const auto* replyText : { "REPLY", "2718281828" })
            EXPECT_EQ (printed.find (replyText), std::string::npos) << printed.substr (0, 1000);
        // Exactly one line feed, at the end: the error is printed as a single line.
        EXPECT_EQ (printed.find ('\n'), printed.size() - 1) << printed.substr (0, 1000);
        // The last requested path is the one whose reply failed, so the run stopped there.
        EXPECT_EQ (service->paths().back(), path);
    }
}

TEST_F (TelemetryThreadTest, NamesThatAreNotUtf8AreSentAsTheWindowShowsThem)
{
    // Names from a configuration written on an older system, in Latin-1 or cut short.
    configuration->firstName = "Ren\xe9";
    configuration->lastName = "M\xfcller \xf0\x9f\xa5";
    configuration->email = "ren\xe9@example.org";
    configuration->releaseChannel = "B\xc9TA";
    serve();
    startClient();
    ASSERT_TRUE (workerEnds());
    EXPECT_EQ (finish(), "");

    const auto requests = service->requests();
    ASSERT_EQ (service->paths(), (std::vector<std::string> { loginPath, machinePath, userPath, devicePath }));
    const std::string r = "\xef\xbf\xbd"; // U+FFFD, one for each byte that is not part of UTF-8
    EXPECT_EQ (requests[1].body, R"({"hostname":")" + systemHostName() + R"(","platform":")"
                                     + juce::SystemStats::getOperatingSystemName().toStdString()
                                     + R"(","releaseChannel":"B)" + r + R"(TA","swVersion":"1.2.0"})");
    // The last name's three trailing bytes are an incomplete sequence and each becomes one
    // replacement character, hence r three times.
    EXPECT_EQ (requests[2].body, "{\"email\":\"ren" + r + "@example.org\",\"firstName\":\"Ren" + r + "\",\"lastName\":\"M" + r
                                     + "ller " + r + r + r
                                     + "\",\"newsletterSubscription\":false,\"uuid\":\"11111111-2222-3333-4444-555555555555\"}");
}

TEST_F (TelemetryThreadTest, RunsLeaveNoDescriptorOrThreadBehind)
{
    const auto descriptors = [] {
        // Counts entries in /proc/self/fd; the directory iterator's own descriptor is counted in
        // both calls alike.
        return std::distance (std::filesystem::directory_iterator ("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    // Whatever is made once per process comes with the first run.
    serve();
    startClient();
    ASSERT_TRUE (workerEnds());
    finish();
    service.reset();
    const auto threadsBefore = threadIds();
    const auto descriptorsBefore = descriptors();

    // Three kinds of run, 25 each: complete, destroyed while blocked on an unanswered request, and
    // refused for an untrusted certificate.
    for (int run = 0; run < 25; ++run)
    {
        serve();
        startClient();
        ASSERT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        service.reset();
    }
    for (int run = 0; run < 25; ++run)
    {
        // Declared inside the loop, so each raw service is destroyed at the end of its iteration.
        RawTlsService raw (certificates().server);
        raw.script ({ RawTlsService::Behaviour::neverAnswer, {}, {} });
        startClientOn (raw.port());
        ASSERT_TRUE (raw.waitForRequests (1, patience));
        ASSERT_TRUE (workerWaitsForTheService());
        EXPECT_EQ (finish(), "");
    }
    for (int run = 0; run < 25; ++run)
    {
        serve (certificates().serverOfOtherAuthority);
        startClient();
        ASSERT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        service.reset();
    }

    // A name lookup's thread may still be on its way out.
    EXPECT_TRUE (testing_support::waitFor ([&] { return threadIds() == threadsBefore; }, patience));
    // Compared once the threads are back to the baseline, so descriptors closed by departing
    // threads are already gone.
    EXPECT_EQ (descriptors(), descriptorsBefore);
}

TEST_F (TelemetryThreadTest, ReplyHeadOfMoreThan64KiBIsAFailedRequest)
{
    configuration->telemetryOptIn = true; // a run that went on would idle, not end
    // One header field of the given size, to grow the reply head without touching the body.
    const auto padded = [] (size_t bytes) { return httplib::Headers { { "X-Padding", std::string (bytes, 'p') } }; };
    struct Case
    {
        const char* name;
        httplib::Headers headers;
        std::vector<std::string> paths;
    };
    // 64 KiB is 65,536 bytes, between the accepted 60,000 and the refused 66,000; splitting the
    // bytes over three fields shows the limit counts the whole head, not single fields.
    const std::vector<Case> cases {
        { "a login reply with a field of 60 KB", padded (60'000), { loginPath, machinePath, userPath, devicePath } },
        { "a login reply with fields of 60 KB in all",
          { { "X-A", std::string (20'000, 'a') }, { "X-B", std::string (20'000, 'b') }, { "X-C", std::string (20'000, 'c') } },
          { loginPath, machinePath, userPath, devicePath } },
        { "a login reply with a field of 66 KB", padded (66'000), { loginPath } },
        { "a login reply with fields of 66 KB in all",
          { { "X-A", std::string (22'000, 'a') }, { "X-B", std::string (22'000, 'b') }, { "X-C", std::string (22'000, 'c') } },
          { loginPath } },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        serve().script (loginPath, Reply { 200, loginReplyWithToken ("SECRET-padded"), 0ms, false, {}, testCase.headers });
        startClient();
        // As in the size test, an accepted reply leads to an idling run, so the four requests are
        // awaited instead of the worker's end.
        if (testCase.paths.size() == 4)
            EXPECT_TRUE (service->waitForRequests (4, patience));
        else
            EXPECT_TRUE (workerEnds());
        EXPECT_EQ (finish(), "");
        service->stop();
        EXPECT_EQ (service->paths(), testCase.paths);
    }
}
