#include "webservice/TelemetryThread.h"

#include "platform/HostName.h"
#include "webservice/WebServiceRecords.h"

#include <httplib.h>
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
constexpr auto idleStep = std::chrono::milliseconds (500);
constexpr const char* jsonContentType = "application/json";

// An unreachable service is given up after this, not after the library's five minutes.
constexpr time_t connectionTimeoutSeconds = 10;

// Far beyond any answer of the service; a reply that goes on is not read into memory.
constexpr size_t maximumReplyBytes = 1024 * 1024;

// The token is written into a header line: a control character could end that line and
// start others.
bool isPrintableAscii (const std::string& text)
{
    return std::all_of (text.begin(), text.end(), [] (unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

void printLine (const char* text)
{
    std::cout << text << std::endl;
}

// The parser quotes the text it stopped at; in the login reply that may be part of the
// access token, so the quotation is left out.
std::string withoutQuotedInput (const std::string& message)
{
    const auto quote = message.find ("; last read:");
    return quote == std::string::npos ? message : message.substr (0, quote);
}
} // namespace

class TelemetryThread::Impl
{
public:
    Impl (const std::string& host, int port) : client (host, port) {}
    ~Impl();

    void setUpClient();
    void watchConnection (int socket);
    void forgetConnection();
    void breakConnection();
    void start();
    void run();
    bool login();
    bool registerMachine();
    bool registerUser();
    bool registerDevice();

    // POSTs a JSON body; true with the reply body when this exchange succeeded with 200.
    bool post (const char* path, const httplib::Headers& headers, const std::string& body, std::string& replyBody);
    httplib::Headers authorisation() const;

    std::recursive_mutex mutex;
    std::shared_ptr<Configuration> configuration;
    std::atomic<bool> running { false };
    std::thread thread;
    std::vector<std::string> roles;
    std::string accessToken;
    httplib::SSLClient client;

    // A duplicate of the socket of the request under way, so that another thread can shut
    // it down: that ends a connect, a handshake or a read at once.
    std::mutex connectionMutex;
    int connection = -1;
    bool stopping = false;
};

TelemetryThread::TelemetryThread()
    : impl (std::make_unique<Impl> (serviceHost, servicePort))
{
    impl->setUpClient();
}

TelemetryThread::TelemetryThread (const std::string& host, int port, const std::string& caCertificateFile)
    : impl (std::make_unique<Impl> (host, port))
{
    impl->client.set_ca_cert_path (caCertificateFile);
    impl->setUpClient();
}

TelemetryThread::~TelemetryThread() = default;

void TelemetryThread::setConfiguration (std::shared_ptr<Configuration> newConfiguration)
{
    impl->configuration = std::move (newConfiguration);
}

void TelemetryThread::start()
{
    impl->start();
}

void TelemetryThread::Impl::setUpClient()
{
    client.set_connection_timeout (connectionTimeoutSeconds);
    client.enable_server_certificate_verification (true);
    // Compression is never asked for; a compressed reply is refused, not unpacked.
    client.set_decompress (false);
    // Called with each new socket before it connects.
    client.set_socket_options ([this] (socket_t socket) { watchConnection (socket); });
}

void TelemetryThread::Impl::watchConnection (int socket)
{
    const std::lock_guard<std::mutex> lock (connectionMutex);
    if (connection >= 0)
        close (connection);
    connection = fcntl (socket, F_DUPFD_CLOEXEC, 0);
    if (stopping)
        shutdown (socket, SHUT_RDWR); // stopped before this request had its socket
}

void TelemetryThread::Impl::forgetConnection()
{
    const std::lock_guard<std::mutex> lock (connectionMutex);
    if (connection >= 0)
        close (connection);
    connection = -1;
}

// The client's own stop waits while a connection is being made and its handshake runs,
// and does nothing before the request has a socket; shutting the socket down does not wait.
void TelemetryThread::Impl::breakConnection()
{
    const std::lock_guard<std::mutex> lock (connectionMutex);
    stopping = true;
    if (connection >= 0)
        shutdown (connection, SHUT_RDWR);
}

TelemetryThread::Impl::~Impl()
{
    running = false;
    breakConnection();
    if (thread.joinable())
        thread.join();
    forgetConnection();
}

void TelemetryThread::Impl::start()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (thread.joinable())
        return; // one run per object

    running = true;
    try
    {
        thread = std::thread ([this] { run(); });
    }
    catch (const std::exception& error)
    {
        // Without a worker the application carries on unregistered.
        running = false;
        printLine (error.what());
    }
}

void TelemetryThread::Impl::run()
{
    if (! running || configuration == nullptr)
        return;

    try
    {
        if (! login())
            return;

        if (! running || ! registerMachine())
            return;

        if (! running)
            return;
        if (std::find (roles.begin(), roles.end(), "REGISTERED_MACHINE") == roles.end())
            login(); // a failure leaves the first login's token in force

        if (! running || ! registerUser())
            return;

        if (! running || ! registerDevice())
            return;

        while (running && configuration->telemetryOptIn)
            std::this_thread::sleep_for (idleStep);
    }
    catch (const std::exception& error)
    {
        printLine (error.what());
    }
}

bool TelemetryThread::Impl::post (const char* path, const httplib::Headers& headers, const std::string& body,
                                  std::string& replyBody)
{
    httplib::Request request;
    request.method = "POST";
    request.path = path;
    request.headers = headers;
    request.headers.emplace ("Content-Type", jsonContentType);
    request.body = body;

    std::string received;
    request.response_handler = [] (const httplib::Response& response) {
        for (size_t i = 0; i < response.get_header_value_count ("Content-Encoding"); ++i)
            if (response.get_header_value ("Content-Encoding", i) != "identity")
                return false;
        return true;
    };
    request.content_receiver = [&received] (const char* data, size_t length, uint64_t, uint64_t) {
        if (length > maximumReplyBytes - received.size())
            return false;
        received.append (data, length);
        return true;
    };

    // Judged on this exchange alone: an earlier failure of the client does not count.
    httplib::Response response;
    auto error = httplib::Error::Success;
    const auto sent = client.send (request, response, error);
    forgetConnection(); // the client has closed it
    if (! sent || error != httplib::Error::Success || response.status != 200)
        return false;

    replyBody = std::move (received);
    return true;
}

httplib::Headers TelemetryThread::Impl::authorisation() const
{
    return { { "Authorization", "Bearer " + accessToken } };
}

bool TelemetryThread::Impl::login()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto time = std::to_string (std::chrono::duration_cast<std::chrono::seconds> (now).count());

    LoginRequest request;
    request.username = configuration->machineUuid;
    request.password = "MD5:" + md5Hex (time, configuration->machineUuid) + ":" + time;

    std::string reply;
    if (! post ("/login", {}, nlohmann::json (request).dump(), reply))
        return false;

    LoginResponse response;
    try
    {
        response = nlohmann::json::parse (reply).get<LoginResponse>();
    }
    catch (const nlohmann::json::parse_error& error)
    {
        throw std::runtime_error (withoutQuotedInput (error.what()));
    }

    if (! isPrintableAscii (response.access_token))
        return false;

    accessToken = std::move (response.access_token);
    roles = std::move (response.roles);
    return true;
}

bool TelemetryThread::Impl::registerMachine()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);

    MachineRegistration request;
    request.hostname = platform::hostName();
    request.platform = juce::SystemStats::getOperatingSystemName().toStdString();
    request.releaseChannel = configuration->releaseChannel;
    request.swVersion = "1.2.0";

    std::string reply;
    if (! post ("/telemetry/registerMachine", authorisation(), nlohmann::json (request).dump(), reply))
        return false;

    nlohmann::json::parse (reply).get<MachineRegistration>();
    return true;
}

bool TelemetryThread::Impl::registerUser()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);

    UserRegistration request;
    request.uuid = configuration->userUuid;
    request.firstName = configuration->firstName;
    request.lastName = configuration->lastName;
    request.email = configuration->email;
    request.newsletterSubscription = false;

    std::string reply;
    if (! post ("/telemetry/registerUser", authorisation(), nlohmann::json (request).dump(), reply))
        return false;

    nlohmann::json::parse (reply).get<UserRegistration>();
    return true;
}

bool TelemetryThread::Impl::registerDevice()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);

    DeviceRegistration request;
    request.uuid = "bb75e4fa-60b7-9208-d66d-1a30e5f571c1";
    request.type = "PrynTrigger (Gen. 1)";
    request.fwVersion = "1.04";

    std::string reply;
    if (! post ("/telemetry/registerDevice", authorisation(), nlohmann::json (request).dump(), reply))
        return false;

    nlohmann::json::parse (reply).get<DeviceRegistration>();
    return true;
}
