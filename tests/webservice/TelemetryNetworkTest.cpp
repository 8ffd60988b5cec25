// The program's own client (bound to the service host on port 443, trusting the system's
// CA store) in a machine of its own: private mount, network and host-name namespaces where
// the service host resolves to a local service, whose test CA the system's CA bundle or
// the user's environment trusts.
#include "tests/webservice/LocalHttpsService.h"
#include "tests/webservice/PrivateNetwork.h"
#include "tests/webservice/RawTlsService.h"

#include "model/Configuration.h"
#include "platform/BrokenPipe.h"
#include "webservice/TelemetryThread.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

using namespace std::chrono_literals;
using namespace webservice_testing;

namespace
{
const std::string serviceHost = TelemetryThread::serviceHost;
const std::string caBundle = "/etc/ssl/certs/ca-certificates.crt";
const std::string hostsWithTheService = "127.0.0.1 localhost\n127.0.0.1 " + serviceHost + "\n";

[[noreturn]] void exitWith (const std::string& failure)
{
    if (! failure.empty())
        std::cerr << failure << std::endl;
    std::_Exit (failure.empty() ? 0 : 1);
}

// What one run of the program's client did against the service.
struct Traffic
{
    std::vector<std::string> paths;    // of the requests whose head arrived
    std::vector<std::string> requests; // whole, as received
    std::vector<std::string> serverNames; // SNI, one for each connection
};

// The private machine a run happens in.
struct Machine
{
    std::string hostName = "kolvex-test";
    std::string caBundle; // laid over the system's CA bundle; "" keeps the system's own
    std::map<std::string, std::string> files; // written into the machine's own /tmp
    std::map<std::string, std::string> environment; // of the variables below, those set
};

// What a user's environment may say about TLS; each case starts without any of them.
const char* const tlsVariables[] = { "SSL_CERT_FILE", "SSL_CERT_DIR", "SSLKEYLOGFILE" };

// One run to its end (not opted in: the run ends after the device), in the private
// machine. "" when it ended quietly, else what went wrong.
std::string runAgainst (const Identity& server, const Machine& machine, Traffic& run)
{
    std::map<std::string, std::string> systemFiles { { "/etc/hosts", hostsWithTheService } };
    if (! machine.caBundle.empty())
        systemFiles[caBundle] = machine.caBundle;
    if (const auto why = enterPrivateNetwork (systemFiles); ! why.empty())
        return why;
    if (::sethostname (machine.hostName.data(), machine.hostName.size()) != 0)
        return "the host name could not be set";
    for (const auto& [path, text] : machine.files)
    {
        std::filesystem::create_directories (std::filesystem::path (path).parent_path());
        std::ofstream out (path, std::ios::binary);
        if (! (out << text).flush())
            return "writing " + path + " failed";
    }
    for (const auto* name : tlsVariables)
        ::unsetenv (name);
    for (const auto& [name, value] : machine.environment)
        ::setenv (name.c_str(), value.c_str(), 1);
    platform::ignoreBrokenPipes();

    RawTlsService service (server, TelemetryThread::servicePort);
    CaughtRun client ([] { return std::make_shared<TelemetryThread>(); }, registeredUser (false));
    const auto ended = client.ends (60s);
    const auto printed = client.finish();
    service.stop();
    if (! ended)
        return "the run did not end";
    if (! printed.empty())
        return "printed: " + printed;
    run.paths = service.paths();
    run.requests = service.requests();
    run.serverNames = service.serverNames();
    return {};
}

const std::vector<std::string> allFourRequests { "/login", "/telemetry/registerMachine", "/telemetry/registerUser",
                                                 "/telemetry/registerDevice" };

// One run in a machine of the given host name, checked byte for byte.
[[noreturn]] void sendsAsAlways (const std::string& hostName, const std::string& sent)
{
    const auto authority = makeAuthority ("Kolvex Test CA");
    const auto server = makeServerIdentity (authority, serviceHost, "DNS:" + serviceHost);
    Traffic run;
    Machine machine;
    machine.hostName = hostName;
    machine.caBundle = certificatePem (authority);
    if (const auto failure = runAgainst (server, machine, run); ! failure.empty())
        exitWith (failure);
    ExpectedRequests expected;
    expected.hostField = serviceHost; // port 443 is not written
    expected.token = "SECRET-raw-token";
    expected.machineUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    expected.machineBody = R"({"hostname":")" + sent + R"(","platform":")"
                           + juce::SystemStats::getOperatingSystemName().toStdString()
                           + R"(","releaseChannel":"BETA","swVersion":"1.2.0"})";
    expected.userBody = "{\"email\":\"zoe@example.org\",\"firstName\":\"Zo\xc3\xab\",\"lastName\":\"\xc3\x98stergaard\","
                        "\"newsletterSubscription\":false,\"uuid\":\"11111111-2222-3333-4444-555555555555\"}";
    expected.deviceBody = R"x({"fwVersion":"1.04","type":"PrynTrigger (Gen. 1)","uuid":"bb75e4fa-60b7-9208-d66d-1a30e5f571c1"})x";
    if (run.serverNames != std::vector<std::string> (4, serviceHost))
        exitWith ("the connections did not all name the service host (SNI)");
    exitWith (differenceFromExpected (run.requests, expected));
}

// Where the test CA is found, if anywhere: an OpenSSL certificate folder names each CA by
// the hash of its subject.
enum class TestAuthority
{
    nowhere,
    inTheSystemBundle,
    inFile,         // /tmp/ca.pem
    inHashedFolder, // /tmp/certs
};

// One run against a server with a certificate of the given names, in a machine whose
// trust is given as the case says: all four requests arrive when the certificate is
// trusted, none when it is not.
[[noreturn]] void trusts (const std::string& commonName, const std::string& subjectAltName, TestAuthority where,
                          const std::map<std::string, std::string>& environment, bool trusted)
{
    const auto authority = makeAuthority ("Kolvex Test CA");
    const auto otherAuthority = makeAuthority ("Kolvex Other CA");
    const auto server = makeServerIdentity (authority, commonName, subjectAltName);
    Machine machine;
    machine.environment = environment;
    machine.files["/tmp/other.pem"] = certificatePem (otherAuthority);
    if (where == TestAuthority::inTheSystemBundle)
        machine.caBundle = certificatePem (authority);
    else if (where == TestAuthority::inFile)
        machine.files["/tmp/ca.pem"] = certificatePem (authority);
    else if (where == TestAuthority::inHashedFolder)
    {
        char name[16];
        std::snprintf (name, sizeof (name), "%08lx.0", X509_subject_name_hash (authority.certificate.get()));
        machine.files["/tmp/certs/" + std::string (name)] = certificatePem (authority);
    }
    Traffic run;
    if (const auto failure = runAgainst (server, machine, run); ! failure.empty())
        exitWith (failure);
    const auto expected = trusted ? allFourRequests : std::vector<std::string> {};
    exitWith (run.paths == expected ? "" : std::to_string (run.paths.size()) + " requests arrived");
}

// A whole run with SSLKEYLOGFILE naming a file: every request arrives, and the file holds
// no byte (the secrets there would decrypt the login, the token and the e-mail).
[[noreturn]] void logsNoKeys()
{
    const auto authority = makeAuthority ("Kolvex Test CA");
    const auto server = makeServerIdentity (authority, serviceHost, "DNS:" + serviceHost);
    Machine machine;
    machine.caBundle = certificatePem (authority);
    machine.environment["SSLKEYLOGFILE"] = "/tmp/keys.log";
    Traffic run;
    if (const auto failure = runAgainst (server, machine, run); ! failure.empty())
        exitWith (failure);
    if (run.paths != allFourRequests)
        exitWith (std::to_string (run.paths.size()) + " requests arrived");
    std::error_code noFile;
    const auto logged = std::filesystem::file_size ("/tmp/keys.log", noFile);
    exitWith (noFile || logged == 0 ? "" : std::to_string (logged) + " bytes of keys were logged");
}

// Starts the client where the name server never answers, waits for its question, and
// destroys the client as quitting does.
[[noreturn]] void quitsDuringAnUnansweredLookup()
{
    if (const auto why = enterPrivateNetwork ({ { "/etc/hosts", "127.0.0.1 localhost\n" },
                                                { "/etc/resolv.conf", "nameserver 127.0.0.1\n" } });
        ! why.empty())
        exitWith (why);

    // The name server: it takes every question in and never answers.
    const int nameServer = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (53);
    if (nameServer < 0 || ::bind (nameServer, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        exitWith ("no name server");

    auto telemetry = std::make_shared<TelemetryThread>();
    telemetry->setConfiguration (registeredUser (true));
    telemetry->start();
    pollfd question { nameServer, POLLIN, 0 };
    if (::poll (&question, 1, 60'000) != 1)
        exitWith ("the client never asked for the service host");

    // The resolver gives a silent server 5 s a try, twice: waiting for it costs quitting
    // 5 to 10 s. 3 s stays well clear of both that and a busy machine's delays.
    const auto begin = std::chrono::steady_clock::now();
    telemetry.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - begin);
    exitWith (took < 3s ? "" : "destroying the client took " + std::to_string (took.count()) + " ms");
}
} // namespace

#define SKIP_WITHOUT_PRIVATE_NETWORK()                                 \
    if (const auto why = whyNoPrivateNetwork(); ! why.empty())         \
        GTEST_SKIP() << "needs a private network: " << why;            \
    GTEST_FLAG_SET (death_test_style, "threadsafe")

TEST (TelemetryNetwork, TheProgramsClientSendsItsRequestsAsAlways)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    // A host name that is not UTF-8 (gethostname passes any bytes) goes out as the window
    // would show it: U+FFFD for each byte that is not part of UTF-8.
    const std::vector<std::pair<std::string, std::string>> hostNames {
        { "kolvex-test", "kolvex-test" },
        { "caf\xe9", "caf\xef\xbf\xbd" },
        { "h\xc3\xb4te-\xff\xfe", "h\xc3\xb4te-\xef\xbf\xbd\xef\xbf\xbd" },
    };
    for (const auto& [hostName, sent] : hostNames)
    {
        SCOPED_TRACE (escaped (hostName));
        EXPECT_EXIT (sendsAsAlways (hostName, sent), ::testing::ExitedWithCode (0), "");
    }
}

TEST (TelemetryNetwork, OnlyACertificateForTheServiceHostIsTrusted)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    struct Case
    {
        const char* name;
        std::string commonName;
        std::string subjectAltName;
        bool trusted;
    };
    const std::vector<Case> cases {
        { "for the service host", serviceHost, "DNS:" + serviceHost, true },
        { "for every host of the service's domain", "*.vandrel.example", "DNS:*.vandrel.example", true },
        // A common name counts only where there is no subject alternative name.
        { "for another host, with the service host as its common name", serviceHost, "DNS:www.vandrel.example", false },
        { "for \"*\"", "*", "DNS:*", false },
        { "for \"*\" with the service host as its common name", serviceHost, "DNS:*", false },
        { "for every host of a top-level domain", "*.example", "DNS:*.example", false },
        { "for hosts whose first label starts with \"ap\"", "ap*.vandrel.example", "DNS:ap*.vandrel.example", false },
        { "for the service's address alone", serviceHost, "IP:127.0.0.1", false },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        EXPECT_EXIT (trusts (testCase.commonName, testCase.subjectAltName, TestAuthority::inTheSystemBundle, {}, testCase.trusted), ::testing::ExitedWithCode (0), "");
    }
}

TEST (TelemetryNetwork, QuittingDoesNotWaitForANameServerThatNeverAnswers)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    EXPECT_EXIT (quitsDuringAnUnansweredLookup(), ::testing::ExitedWithCode (0), "");
}

TEST (TelemetryNetwork, TrustIsFoundWhereOpenSslLooksByDefault)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    struct Case
    {
        const char* name;
        TestAuthority where;
        std::map<std::string, std::string> environment;
        bool trusted;
    };
    const std::vector<Case> cases {
        { "nothing given: the system's bundle, without the test CA", TestAuthority::nowhere, {}, false },
        { "SSL_CERT_FILE naming the test CA", TestAuthority::inFile, { { "SSL_CERT_FILE", "/tmp/ca.pem" } }, true },
        { "SSL_CERT_DIR holding the test CA", TestAuthority::inHashedFolder, { { "SSL_CERT_DIR", "/tmp/certs" } }, true },
        { "SSL_CERT_DIR among other folders", TestAuthority::inHashedFolder,
          { { "SSL_CERT_DIR", "/tmp/none:/tmp/certs" } }, true },
        // The file named takes the bundle's place, as OpenSSL has it.
        { "SSL_CERT_FILE naming another CA, the system's bundle holding the test CA", TestAuthority::inTheSystemBundle,
          { { "SSL_CERT_FILE", "/tmp/other.pem" } }, false },
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        EXPECT_EXIT (trusts (serviceHost, "DNS:" + serviceHost, testCase.where, testCase.environment, testCase.trusted), ::testing::ExitedWithCode (0), "");
    }
}

TEST (TelemetryNetwork, NoTlsKeysAreLoggedWhateverSslKeyLogFileSays)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    EXPECT_EXIT (logsNoKeys(), ::testing::ExitedWithCode (0), "");
}
