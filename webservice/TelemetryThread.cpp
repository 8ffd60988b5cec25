#include "webservice/TelemetryThread.h"

#include "platform/HostName.h"
#include "platform/PathBytes.h"
#include "webservice/WebServiceRecords.h"

#include <curl/curl.h>
#include <juce_core/juce_core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
constexpr auto idleStep = std::chrono::milliseconds (500);

// An unreachable service (the connection and its TLS handshake) is given up after this.
constexpr long connectionTimeoutSeconds = 10;
// A service that sends nothing for this long, once connected, has failed.
constexpr auto silenceLimit = std::chrono::seconds (5);
// And a reply that keeps coming cannot hold a request longer than this.
constexpr long requestTimeoutSeconds = 30;

// Far beyond any answer of the service; a reply that goes on is not read into memory.
constexpr size_t maximumReplyBytes = 1024 * 1024;
// The status line and every header line of a reply together (interim replies and trailers
// included); curl on its own would hold a single line of up to 100 KB.
constexpr size_t maximumHeadBytes = 64 * 1024;

// What the service has always been told the client is.
constexpr const char* userAgent = "cpp-httplib/0.11.4";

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

// The parser quotes the reply where it stopped: the token it last read, a number too
// large for a double. That text may be an access token, a user's e-mail address or a
// megabyte of digits: only what failed is kept, and a message of the parser whose form is
// not known here keeps just its label, "[json.exception.<kind>.<id>]".
std::string withoutReplyText (const std::string& message)
{
    for (const std::string_view quote : { "; last read: '", " parsing '" })
        if (const auto at = message.find (quote); at != std::string::npos)
            return message.substr (0, at);
    return message.substr (0, message.find ("] ") + 1);
}

// Converting takes only the keys and types of the record: its errors name a key of the
// record or a JSON type, never the reply's text, and are passed on as they are.
template <typename Record>
Record recordOf (const std::string& reply)
{
    nlohmann::json value;
    try
    {
        value = nlohmann::json::parse (reply);
    }
    catch (const nlohmann::json::exception& error)
    {
        throw std::runtime_error (withoutReplyText (error.what()));
    }
    return value.get<Record>();
}

// The host name and the configuration's names need not be UTF-8 (a name written on an
// older system), which JSON requires: such bytes go out as U+FFFD, as the window shows them.
void replaceInvalidUtf8 (nlohmann::json& value)
{
    if (value.is_string())
    {
        auto& text = value.get_ref<std::string&>();
        text = platform::withInvalidUtf8Replaced (text);
    }
    else if (value.is_structured())
    {
        for (auto& member : value)
            replaceInvalidUtf8 (member);
    }
}

template <typename Record>
std::string bodyOf (const Record& record)
{
    nlohmann::json value = record;
    replaceInvalidUtf8 (value);
    return value.dump();
}

bool isAddress (const std::string& host)
{
    unsigned char address[sizeof (in6_addr)];
    return inet_pton (AF_INET, host.c_str(), address) == 1 || inet_pton (AF_INET6, host.c_str(), address) == 1;
}

// The addresses of the host as curl takes them, in the resolver's order; none when the
// lookup fails.
std::vector<std::string> addressesOf (const std::string& host, int port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo (host.c_str(), std::to_string (port).c_str(), &hints, &found) != 0)
        return {};

    std::vector<std::string> addresses;
    for (const auto* entry = found; entry != nullptr; entry = entry->ai_next)
    {
        char text[INET6_ADDRSTRLEN] {};
        std::string address;
        if (entry->ai_family == AF_INET
            && inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (entry->ai_addr)->sin_addr, text, sizeof (text)))
            address = text;
        else if (entry->ai_family == AF_INET6
                 && inet_ntop (AF_INET6, &reinterpret_cast<const sockaddr_in6*> (entry->ai_addr)->sin6_addr, text, sizeof (text)))
            address = "[" + std::string (text) + "]";
        if (! address.empty() && std::find (addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back (address);
    }
    freeaddrinfo (found);
    return addresses;
}

bool startsWithIgnoringCase (std::string_view text, std::string_view start)
{
    return text.size() >= start.size()
           && std::equal (start.begin(), start.end(), text.begin(), [] (char a, char b) {
                  return std::tolower (static_cast<unsigned char> (a)) == std::tolower (static_cast<unsigned char> (b));
              });
}

std::string_view trimmed (std::string_view text)
{
    const auto first = text.find_first_not_of (" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr (first, text.find_last_not_of (" \t\r\n") - first + 1);
}

struct Reply
{
    size_t headBytes = 0;
    std::string body;
};

// Returning less than was given fails the request.
size_t onHeaderLine (char* data, size_t size, size_t count, void* user)
{
    auto& reply = *static_cast<Reply*> (user);
    const auto length = size * count;
    if (length > maximumHeadBytes - reply.headBytes)
        return 0;
    reply.headBytes += length;

    // Compression is never asked for; a compressed reply is refused, not unpacked.
    const std::string_view line (data, length);
    constexpr std::string_view encoding = "content-encoding:";
    if (startsWithIgnoringCase (line, encoding) && trimmed (line.substr (encoding.size())) != "identity")
        return 0;
    return length;
}

size_t onBody (char* data, size_t size, size_t count, void* user)
{
    auto& reply = *static_cast<Reply*> (user);
    const auto length = size * count;
    if (length > maximumReplyBytes - reply.body.size())
        return 0;
    reply.body.append (data, length);
    return length;
}

struct Trust
{
    std::string host;
    bool systemStore; // else only the CA file given to curl
};

// The TLS context of each connection, as curl has made it:
// - trust in the system's store comes from OpenSSL's default verify paths, which honour
//   SSL_CERT_FILE and SSL_CERT_DIR (curl's built-in bundle would not);
// - no key log, whatever SSLKEYLOGFILE says: its secrets would decrypt the login, the
//   token and the user's data;
// - on top of curl's own check of the host name, OpenSSL's during the handshake: subject
//   alternative names before the common name, a wildcard only as a whole leftmost label
//   of a name with two more.
CURLcode onSslContext (CURL*, void* sslContext, void* user)
{
    const auto& trust = *static_cast<const Trust*> (user);
    auto* context = static_cast<SSL_CTX*> (sslContext);
    if (trust.systemStore && SSL_CTX_set_default_verify_paths (context) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_keylog_callback (context, nullptr);

    auto* parameters = SSL_CTX_get0_param (context);
    X509_VERIFY_PARAM_set_hostflags (parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const auto& host = trust.host;
    const auto set = isAddress (host) ? X509_VERIFY_PARAM_set1_ip_asc (parameters, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host (parameters, host.data(), host.size());
    return set == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// The bytes the kernel has received on a TCP socket, the TLS records' bytes and those of
// a reply's head included; none when it cannot tell.
std::optional<uint64_t> bytesReceived (curl_socket_t socket)
{
    tcp_info info {};
    socklen_t length = sizeof (info);
    if (getsockopt (socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof (tcp_info, tcpi_bytes_received) + sizeof (info.tcpi_bytes_received))
        return std::nullopt;
    return info.tcpi_bytes_received;
}

// Watches a request's connections for silence: curl's own speed check is an average over
// seconds, which lets a long silence after a burst through and cuts a slow but steady
// reply; and its counts see only whole header lines and body bytes.
struct Connection
{
    CURL* easy = nullptr;
    std::vector<curl_socket_t> sockets; // open, of this request
    std::optional<uint64_t> received;
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();

    // Silence is counted once the TLS handshake is done, from the last byte received:
    // connecting has its own limit. Where the kernel cannot tell, only the whole request's
    // limit applies.
    bool silentTooLong()
    {
        const auto now = std::chrono::steady_clock::now();
        std::optional<uint64_t> total = 0;
        for (const auto socket : sockets)
        {
            const auto bytes = bytesReceived (socket);
            total = bytes && total ? std::optional<uint64_t> (*total + *bytes) : std::nullopt;
        }
        curl_off_t connected = 0;
        if (curl_easy_getinfo (easy, CURLINFO_APPCONNECT_TIME_T, &connected) != CURLE_OK || connected == 0 || ! total
            || total != received)
        {
            received = total;
            lastByte = now;
            return false;
        }
        return now - lastByte >= silenceLimit;
    }
};

int onProgress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Connection*> (user)->silentTooLong() ? 1 : 0; // non-zero aborts
}

int onSocketMade (void* user, curl_socket_t socket, curlsocktype)
{
    static_cast<Connection*> (user)->sockets.push_back (socket);
    return CURL_SOCKOPT_OK;
}

int onSocketClosing (void* user, curl_socket_t socket)
{
    auto& sockets = static_cast<Connection*> (user)->sockets;
    sockets.erase (std::remove (sockets.begin(), sockets.end(), socket), sockets.end());
    return close (socket);
}

struct EasyDeleter
{
    void operator() (CURL* easy) const { curl_easy_cleanup (easy); }
};
struct ListDeleter
{
    void operator() (curl_slist* list) const { curl_slist_free_all (list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

void append (List& list, const std::string& line)
{
    auto* longer = curl_slist_append (list.get(), line.c_str());
    if (longer == nullptr)
        throw std::bad_alloc();
    list.release();
    list.reset (longer);
}

// What the destructor tells the worker. Shared with the name lookups, which may outlive
// both.
struct StopSignal
{
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    CURLM* transfer = nullptr; // of the request under way: curl_multi_wakeup ends its wait
};

struct Lookup
{
    bool done = false;
    std::vector<std::string> addresses;
};
} // namespace

class TelemetryThread::Impl
{
public:
    Impl (std::string host_, int port_, std::optional<std::string> caCertificateFile_);
    ~Impl();

    void start();
    void run();
    bool login();
    bool registerMachine();
    bool registerUser();
    bool registerDevice();

    // POSTs a JSON body, with the access token when authorised; true with the reply body
    // when this exchange succeeded with 200.
    bool post (const char* path, bool authorised, const std::string& body, std::string& replyBody);
    bool lookUp (std::vector<std::string>& addresses);
    CURLcode transfer (CURL* easy);

    std::recursive_mutex mutex;
    std::shared_ptr<Configuration> configuration;
    std::atomic<bool> running { false };
    std::thread thread;
    std::vector<std::string> roles;
    std::string accessToken;

    const std::string host;
    const int port;
    const std::optional<std::string> caCertificateFile; // else the system's CA store
    const Trust trust { host, ! caCertificateFile };
    const std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
};

TelemetryThread::TelemetryThread()
    : impl (std::make_unique<Impl> (serviceHost, servicePort, std::nullopt))
{
}

TelemetryThread::TelemetryThread (const std::string& host, int port, const std::string& caCertificateFile)
    : impl (std::make_unique<Impl> (host, port, caCertificateFile))
{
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

TelemetryThread::Impl::Impl (std::string host_, int port_, std::optional<std::string> caCertificateFile_)
    : host (std::move (host_)), port (port_), caCertificateFile (std::move (caCertificateFile_))
{
    // Once, before any worker uses curl.
    [[maybe_unused]] static const auto initialised = curl_global_init (CURL_GLOBAL_DEFAULT);
}

// Neither a transfer nor a name lookup holds this up: the transfer is woken and broken
// off, and a lookup (getaddrinfo cannot be broken off) is left to end on its own thread.
TelemetryThread::Impl::~Impl()
{
    running = false;
    {
        const std::lock_guard<std::mutex> lock (stop->mutex);
        stop->stopping = true;
        if (stop->transfer != nullptr)
            curl_multi_wakeup (stop->transfer);
    }
    stop->changed.notify_all();
    if (thread.joinable())
        thread.join();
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

bool TelemetryThread::Impl::lookUp (std::vector<std::string>& addresses)
{
    auto lookup = std::make_shared<Lookup>();
    try
    {
        std::thread ([stopSignal = stop, lookup, name = host, number = port] {
            auto found = addressesOf (name, number);
            {
                const std::lock_guard<std::mutex> lock (stopSignal->mutex);
                lookup->addresses = std::move (found);
                lookup->done = true;
            }
            stopSignal->changed.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        return false; // no thread for it: as if the name were unknown
    }

    std::unique_lock<std::mutex> lock (stop->mutex);
    stop->changed.wait (lock, [&] { return lookup->done || stop->stopping; });
    if (! lookup->done)
        return false;
    addresses = std::move (lookup->addresses);
    return ! addresses.empty();
}

// Runs the transfer on a multi handle of its own, which the destructor can wake.
CURLcode TelemetryThread::Impl::transfer (CURL* easy)
{
    auto* multi = curl_multi_init();
    if (multi == nullptr)
        throw std::runtime_error ("the HTTPS client could not be made");
    {
        const std::lock_guard<std::mutex> lock (stop->mutex);
        if (stop->stopping)
        {
            curl_multi_cleanup (multi);
            return CURLE_ABORTED_BY_CALLBACK;
        }
        stop->transfer = multi;
    }

    auto result = CURLE_ABORTED_BY_CALLBACK; // unless the transfer finishes
    if (curl_multi_add_handle (multi, easy) == CURLM_OK)
    {
        int active = 1;
        while (running && curl_multi_perform (multi, &active) == CURLM_OK && active > 0
               && curl_multi_poll (multi, nullptr, 0, 1000, nullptr) == CURLM_OK)
        {
        }
        int left = 0;
        while (const auto* message = curl_multi_info_read (multi, &left))
            if (message->msg == CURLMSG_DONE)
                result = message->data.result;
        curl_multi_remove_handle (multi, easy); // closes a connection still open
    }

    const std::lock_guard<std::mutex> lock (stop->mutex);
    stop->transfer = nullptr;
    curl_multi_cleanup (multi);
    return result;
}

bool TelemetryThread::Impl::post (const char* path, bool authorised, const std::string& body, std::string& replyBody)
{
    // The connection goes to the addresses found here; the name stays the host's for SNI
    // and for the certificate.
    std::vector<std::string> addresses;
    if (! lookUp (addresses))
        return false;
    const auto portText = std::to_string (port);
    std::string resolved = host + ":" + portText + ":";
    for (size_t i = 0; i < addresses.size(); ++i)
        resolved += (i == 0 ? "" : ",") + addresses[i];
    List resolve;
    append (resolve, resolved);

    // Every field given in the order and form the service has always received, so that
    // curl adds none of its own: the blank "Host:" first keeps curl's host line from the
    // top, and the blank "Expect:" keeps it from asking to continue.
    List fields;
    append (fields, "Host:");
    append (fields, "Expect:");
    append (fields, "Accept: */*");
    if (authorised)
        append (fields, "Authorization: Bearer " + accessToken);
    append (fields, "Connection: close");
    append (fields, "Content-Length: " + std::to_string (body.size()));
    append (fields, "Content-Type: application/json");
    append (fields, "Host: " + (port == 443 ? host : host + ":" + portText));
    append (fields, std::string ("User-Agent: ") + userAgent);

    // Outlives the easy handle, whose connection may be closed with it.
    Connection connection;
    const std::unique_ptr<CURL, EasyDeleter> easy (curl_easy_init());
    if (easy == nullptr)
        throw std::runtime_error ("the HTTPS client could not be made");
    connection.easy = easy.get();
    Reply reply;
    const auto url = "https://" + host + ":" + portText + path;
    auto* handle = easy.get();
    // Each option decides what is sent or what is trusted: without any of them nothing is sent.
    const bool setUp =
        curl_easy_setopt (handle, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_PROXY, "") == CURLE_OK // none from the environment either
        && curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_HTTP_VERSION, static_cast<long> (CURL_HTTP_VERSION_1_1)) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SSL_ENABLE_ALPN, 0L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        // The system's store is loaded into the TLS context (onSslContext), not by curl.
        && curl_easy_setopt (handle, CURLOPT_CAINFO, caCertificateFile ? caCertificateFile->c_str() : nullptr) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_CAPATH, nullptr) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SSL_CTX_FUNCTION, &onSslContext) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SSL_CTX_DATA, &trust) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT, connectionTimeoutSeconds) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_TIMEOUT, requestTimeoutSeconds) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SOCKOPTFUNCTION, &onSocketMade) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_SOCKOPTDATA, &connection) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_CLOSESOCKETDATA, &connection) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_XFERINFOFUNCTION, &onProgress) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_XFERINFODATA, &connection) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_POST, 1L) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (body.size())) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_HTTPHEADER, fields.get()) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_HEADERFUNCTION, &onHeaderLine) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_HEADERDATA, &reply) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, &onBody) == CURLE_OK
        && curl_easy_setopt (handle, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
    if (! setUp)
        throw std::runtime_error ("the HTTPS client could not be set up");

    // Judged on this exchange alone.
    const auto result = transfer (handle);
    long status = 0;
    curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200)
        return false;

    replyBody = std::move (reply.body);
    return true;
}

bool TelemetryThread::Impl::login()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto time = std::to_string (std::chrono::duration_cast<std::chrono::seconds> (now).count());

    LoginRequest request;
    // The digest is made of the name as the service receives it.
    request.username = platform::withInvalidUtf8Replaced (configuration->machineUuid);
    request.password = "MD5:" + md5Hex (time, request.username) + ":" + time;

    std::string reply;
    if (! post ("/login", false, bodyOf (request), reply))
        return false;

    auto response = recordOf<LoginResponse> (reply);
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
    if (! post ("/telemetry/registerMachine", true, bodyOf (request), reply))
        return false;

    recordOf<MachineRegistration> (reply);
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
    if (! post ("/telemetry/registerUser", true, bodyOf (request), reply))
        return false;

    recordOf<UserRegistration> (reply);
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
    if (! post ("/telemetry/registerDevice", true, bodyOf (request), reply))
        return false;

    recordOf<DeviceRegistration> (reply);
    return true;
}
