#pragma once

#include "tests/support/TestSupport.h"

#include "model/Configuration.h"
#include "webservice/TelemetryThread.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace webservice_testing
{
struct KeyDeleter
{
    void operator() (EVP_PKEY* key) const { EVP_PKEY_free (key); }
};
struct CertificateDeleter
{
    void operator() (X509* certificate) const { X509_free (certificate); }
};

// A key pair and a certificate for it, made in memory with OpenSSL.
struct Identity
{
    std::unique_ptr<EVP_PKEY, KeyDeleter> key;
    std::unique_ptr<X509, CertificateDeleter> certificate;
};

// A self-signed certificate authority.
Identity makeAuthority (const std::string& commonName);

// A TLS server certificate issued by the authority, with one subject alternative name
// such as "IP:127.0.0.1".
Identity makeServerIdentity (const Identity& authority, const std::string& commonName,
                             const std::string& subjectAltName);

void writeCertificatePem (const Identity& identity, const std::filesystem::path& file);
std::string certificatePem (const Identity& identity);

// A request as the service received it.
struct ReceivedRequest
{
    std::string path;
    std::string body;
    std::string contentType;
    bool hasAuthorization = false;
    std::string authorization;
    std::vector<std::string> acceptEncodings; // every Accept-Encoding field, in order
};

// A scripted answer to one request.
struct Reply
{
    Reply (int status_ = 200, std::string body_ = {}, std::chrono::milliseconds delay_ = {}, bool dropConnection_ = false,
           std::function<void()> onArrival_ = {}, httplib::Headers headers_ = {}, bool chunked_ = false)
        : status (status_), body (std::move (body_)), delay (delay_), dropConnection (dropConnection_),
          onArrival (std::move (onArrival_)), headers (std::move (headers_)), chunked (chunked_)
    {
    }

    int status = 200;
    std::string body;
    std::chrono::milliseconds delay { 0 };
    bool dropConnection = false;        // headers, then the connection closes mid-body
    std::function<void()> onArrival;    // called when the request is in, before the delay
    httplib::Headers headers;           // further header fields of the reply
    bool chunked = false;               // sent in chunks, without a Content-Length
};

// An HTTPS service on 127.0.0.1 at a free port, answering POSTs on any path. Unscripted
// requests get the answers of a well-behaved service: a login reply carrying the tokens
// "SECRET-token-1", "SECRET-token-2", ... and the configured roles; registrations are
// echoed back.
class LocalHttpsService
{
public:
    explicit LocalHttpsService (const Identity& serverIdentity);
    ~LocalHttpsService();

    int port() const { return boundPort; }

    void setLoginRoles (const std::string& rolesJson);
    void script (const std::string& path, Reply reply); // queued, one per request to that path

    std::vector<ReceivedRequest> requests() const;
    std::vector<std::string> paths() const;
    bool waitForRequests (size_t count, std::chrono::milliseconds timeout) const;

    void stop();

private:
    void handle (const httplib::Request& request, httplib::Response& response);

    httplib::SSLServer server;
    int boundPort = -1;
    std::thread listener;

    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<ReceivedRequest> received;
    std::map<std::string, std::deque<Reply>> scripted;
    std::string loginRoles = R"(["REGISTERED_MACHINE"])";
    int logins = 0;
};

// What the four requests of one run (login, machine, user, device, the service's login
// granting the machine's role) must be, byte for byte: the client has always written them
// so. The login's time is taken from the login received and its digest checked.
struct ExpectedRequests
{
    std::string hostField;   // the value of the Host field
    std::string token;       // the access token the login reply carried
    std::string machineUuid;
    std::string machineBody;
    std::string userBody;
    std::string deviceBody;
};

// "" when the requests are exactly those, else where they differ (with bytes beyond
// printable ASCII escaped).
std::string differenceFromExpected (const std::vector<std::string>& requests, const ExpectedRequests& expected);

// Text with every byte outside printable ASCII written as \xNN, and line ends kept visible.
std::string escaped (const std::string& bytes);

// The MD5 digest of the bytes in lower-case hex, as the login's password carries it.
std::string md5Hex (const std::string& message);

// The registered user the tests send: names beyond ASCII, and the beta channel.
std::shared_ptr<Configuration> registeredUser (bool telemetryOptIn);

// One run of a client with its standard output caught. The threads that appear with the
// client are its worker: once they have gone, the run is over.
class CaughtRun
{
public:
    // Makes the client with make, gives it the configuration and starts it.
    CaughtRun (const std::function<std::shared_ptr<TelemetryThread>()>& make, std::shared_ptr<Configuration> configuration);
    ~CaughtRun();

    bool ends (std::chrono::milliseconds watchdog) const;

    // Destroys the client and gives back standard output; what the client printed.
    std::string finish();

private:
    std::ostringstream printed;
    std::streambuf* previous;
    std::shared_ptr<TelemetryThread> telemetry;
    std::set<int> worker;
};

using testing_support::threadIds;
using testing_support::waitForSystemCall;
using testing_support::waitForThreadsToEnd;
} // namespace webservice_testing
