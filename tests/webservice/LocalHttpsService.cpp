#include "tests/webservice/LocalHttpsService.h"

#include "tests/support/TestSupport.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace webservice_testing
{
namespace
{
void check (bool ok, const char* what)
{
    // Every OpenSSL step goes through check, so the first failure throws and stops whatever was
    // being built.
    if (! ok)
        throw std::runtime_error (std::string ("OpenSSL: ") + what);
}

std::unique_ptr<EVP_PKEY, KeyDeleter> makeKey()
{
    // Generates a fresh key on the P-256 elliptic curve. A null result means generation failed.
    std::unique_ptr<EVP_PKEY, KeyDeleter> key (EVP_PKEY_Q_keygen (nullptr, nullptr, "EC", "P-256"));
    check (key != nullptr, "key generation");
    return key;
}

void addExtension (X509* certificate, X509V3_CTX& context, int nid, const char* value)
{
    // Builds the extension from its text form, such as "critical,CA:TRUE", using context to look
    // up issuer data.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid (nullptr, &context, nid, value);
    check (extension != nullptr, "extension");
    const auto added = X509_add_ext (certificate, extension, -1);
    // The extension is freed before its result is checked, so a failure throws without leaking it.
    X509_EXTENSION_free (extension);
    check (added == 1, "adding an extension");
}

std::unique_ptr<X509, CertificateDeleter> makeCertificate (EVP_PKEY* subjectKey, const std::string& commonName,
                                                           X509* issuer, EVP_PKEY* issuerKey, bool authority,
                                                           const std::string& subjectAltName)
{
    // The serial counter is shared by all calls and atomic, so certificates created on several
    // threads still get distinct serial numbers: 1, 2, 3, and so on.
    static std::atomic<long> serial { 1 };
    std::unique_ptr<X509, CertificateDeleter> certificate (X509_new());
    auto* cert = certificate.get();
    check (cert != nullptr, "X509_new");
    // Version value 2 means X.509 v3, which is needed for the extensions added below.
    check (X509_set_version (cert, 2) == 1, "version");
    check (ASN1_INTEGER_set (X509_get_serialNumber (cert), serial++) == 1, "serial");
    // The certificate is valid from one hour ago until 24 hours ahead, so small clock differences
    // between the two sides do not make it invalid.
    check (X509_gmtime_adj (X509_getm_notBefore (cert), -3600) != nullptr, "not before");
    check (X509_gmtime_adj (X509_getm_notAfter (cert), 24 * 3600) != nullptr, "not after");
    check (X509_set_pubkey (cert, subjectKey) == 1, "public key");

    auto* name = X509_get_subject_name (cert);
    check (X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*> (commonName.c_str()), -1, -1, 0)
               == 1,
           "common name");
    // With no issuer the certificate names itself as issuer, which makes it self-signed.
    check (X509_set_issuer_name (cert, issuer != nullptr ? X509_get_subject_name (issuer) : name) == 1, "issuer");

    X509V3_CTX context;
    X509V3_set_ctx_nodb (&context);
    // The issuer certificate in the context is either the issuer or, when self-signed, this
    // certificate. The authority key identifier extension reads its key id from there.
    X509V3_set_ctx (&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    if (authority)
    {
        // An authority may sign certificates. A server certificate may not, is limited to server
        // authentication, and carries the subject alternative name.
        addExtension (cert, context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension (cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    else
    {
        addExtension (cert, context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension (cert, context, NID_key_usage, "critical,digitalSignature");
        addExtension (cert, context, NID_ext_key_usage, "serverAuth");
        addExtension (cert, context, NID_subject_alt_name, subjectAltName.c_str());
    }
    // The subject key identifier is added before the authority key identifier. For a self-signed
    // certificate, "keyid:always" then finds that identifier on the certificate itself.
    addExtension (cert, context, NID_subject_key_identifier, "hash");
    addExtension (cert, context, NID_authority_key_identifier, "keyid:always");

    // The certificate is signed with SHA-256 using the issuer's key, which is the certificate's
    // own key for an authority.
    check (X509_sign (cert, issuerKey, EVP_sha256()) > 0, "signing");
    return certificate;
}
} // namespace

Identity makeAuthority (const std::string& commonName)
{
    Identity identity;
    identity.key = makeKey();
    // The same key serves as subject and signer, and no issuer is given, so the result is a
    // self-signed authority.
    identity.certificate = makeCertificate (identity.key.get(), commonName, nullptr, identity.key.get(), true, {});
    return identity;
}

Identity makeServerIdentity (const Identity& authority, const std::string& commonName,
                             const std::string& subjectAltName)
{
    Identity identity;
    identity.key = makeKey();
    identity.certificate = makeCertificate (identity.key.get(), commonName, authority.certificate.get(),
                                            authority.key.get(), false, subjectAltName);
    return identity;
}

void writeCertificatePem (const Identity& identity, const std::filesystem::path& file)
{
    // The stream is closed before the write result is checked, so it is not left open when the
    // check throws.
    std::FILE* stream = std::fopen (file.c_str(), "w");
    check (stream != nullptr, "opening the PEM file");
    const auto written = PEM_write_X509 (stream, identity.certificate.get());
    std::fclose (stream);
    check (written == 1, "writing the PEM file");
}

std::string certificatePem (const Identity& identity)
{
    const std::unique_ptr<BIO, decltype (&BIO_free)> memory (BIO_new (BIO_s_mem()), &BIO_free);
    // The certificate is written as PEM text into a memory BIO, which unique_ptr frees on return.
    check (memory != nullptr && PEM_write_bio_X509 (memory.get(), identity.certificate.get()) == 1, "PEM text");
    char* data = nullptr;
    // data points into the BIO's own buffer. The string copies it before the BIO is freed.
    const auto length = BIO_get_mem_data (memory.get(), &data);
    return std::string (data, static_cast<size_t> (length));
}

LocalHttpsService::LocalHttpsService (const Identity& serverIdentity)
    : server (serverIdentity.certificate.get(), serverIdentity.key.get())
{
    if (! server.is_valid())
        throw std::runtime_error ("TLS server could not be set up");

    // A pool of known size, made before the service reports ready, so that the process's
    // thread count is steady from then on.
    auto poolMade = std::make_shared<std::promise<void>>();
    // The pool factory is called once the server starts listening. The future lets the constructor
    // wait for it, and the promise lives in a shared_ptr that the factory keeps alive.
    auto ready = poolMade->get_future();
    server.new_task_queue = [poolMade] {
        // Four worker threads handle requests, so several calls to handle can run at the same
        // time.
        auto* pool = new httplib::ThreadPool (4);
        poolMade->set_value();
        return pool;
    };
    // The regular expression matches every path, so every POST reaches handle. The lambda captures
    // this, so the service must outlive the server's handlers.
    server.Post (R"(/.*)", [this] (const httplib::Request& request, httplib::Response& response) {
        handle (request, response);
    });

    // The server binds to loopback only, on a port chosen by the system. Zero or a negative number
    // means no port could be bound.
    boundPort = server.bind_to_any_port ("127.0.0.1");
    if (boundPort <= 0)
        throw std::runtime_error ("no free port");
    // listen_after_bind blocks until server.stop is called, so it runs on its own thread.
    listener = std::thread ([this] { server.listen_after_bind(); });
    if (ready.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
        throw std::runtime_error ("service did not start");
}

LocalHttpsService::~LocalHttpsService()
{
    stop();
}

void LocalHttpsService::stop()
{
    // After the join the thread is no longer joinable, so later calls, including the one from the
    // destructor, do nothing.
    if (listener.joinable())
    {
        server.stop();
        listener.join();
    }
}

void LocalHttpsService::setLoginRoles (const std::string& rolesJson)
{
    const std::lock_guard<std::mutex> guard (lock);
    loginRoles = rolesJson;
}

void LocalHttpsService::script (const std::string& path, Reply reply)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Replies are queued per path in first-in, first-out order, and each request to that path
    // consumes one.
    scripted[path].push_back (std::move (reply));
}

std::vector<ReceivedRequest> LocalHttpsService::requests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Returns a copy taken under the lock, so callers can read while handler threads keep
    // appending.
    return received;
}

std::vector<std::string> LocalHttpsService::paths() const
{
    std::vector<std::string> result;
    for (const auto& request : requests())
        result.push_back (request.path);
    return result;
}

bool LocalHttpsService::waitForRequests (size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard (lock);
    // The predicate is checked again on every wakeup. The result is false only if the timeout
    // passes before a total of count requests has arrived. The count covers all requests so far,
    // not just new ones.
    return arrived.wait_for (guard, timeout, [&] { return received.size() >= count; });
}

void LocalHttpsService::handle (const httplib::Request& request, httplib::Response& response)
{
    // The reply is chosen under the lock. onArrival and the delay run after it is released, so a
    // slow reply does not hold up recording other requests or readers of requests.
    Reply reply;
    {
        const std::lock_guard<std::mutex> guard (lock);
        ReceivedRequest entry;
        entry.path = request.path;
        entry.body = request.body;
        entry.contentType = request.get_header_value ("Content-Type");
        entry.hasAuthorization = request.has_header ("Authorization");
        entry.authorization = request.get_header_value ("Authorization");
        // Each Accept-Encoding field is stored separately, in the order it arrived.
        for (size_t i = 0; i < request.get_header_value_count ("Accept-Encoding"); ++i)
            entry.acceptEncodings.push_back (request.get_header_value ("Accept-Encoding", i));
        received.push_back (entry);

        // logins is incremented before the default reply is built, so the first login gets the
        // token ending in 1.
        if (request.path == "/login")
            ++logins;

        // operator[] creates an empty queue for a path that has none, so an unscripted path falls
        // through to the defaults.
        auto& queue = scripted[request.path];
        if (! queue.empty())
        {
            reply = std::move (queue.front());
            queue.pop_front();
        }
        else if (request.path == "/login")
        {
            // The roles JSON is inserted as raw text. The token number follows the login count, so
            // the second login gets the token ending in 2.
            reply.body = R"({"username":"machine","roles":)" + loginRoles + R"(,"access_token":"SECRET-token-)"
                         + std::to_string (logins) + R"(","token_type":"bearer","expires_in":3600})";
        }
        else
        {
            // Any other unscripted request gets its own body echoed back.
            reply.body = request.body;
        }
    }
    // Waiters are notified after the lock is released, so they can take it straight away.
    arrived.notify_all();

    if (reply.onArrival)
        reply.onArrival();
    if (reply.delay.count() > 0)
        std::this_thread::sleep_for (reply.delay);

    response.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        response.set_header (name, value);
    // The content provider announces 100 bytes but its callback returns false, so the server sends
    // the headers and then abandons the body.
    if (reply.dropConnection)
        response.set_content_provider (100, "application/json",
                                       [] (size_t, size_t, httplib::DataSink&) { return false; });
    else if (reply.chunked)
        response.set_chunked_content_provider ("application/json",
                                               [body = reply.body] (size_t offset, httplib::DataSink& sink) {
                                                   // The chunked provider sends the body in pieces of
                                                   // at most 64 KiB, starting at the offset the server
                                                   // has reached. For example, a 150 KiB body goes out
                                                   // as 64, 64 and 22 KiB. When the offset reaches the
                                                   // end, piece is 0 and done ends the stream. The body
                                                   // is captured by copy, so it outlives handle.
                                                   const auto piece = std::min<size_t> (64 * 1024, body.size() - offset);
                                                   if (piece == 0)
                                                       sink.done();
                                                   else
                                                       sink.write (body.data() + offset, piece);
                                                   return true;
                                               });
    else
        response.set_content (reply.body, "application/json");
}

namespace
{
std::string requestBytes (const std::string& path, const std::string& host, const std::string& token,
                          const std::string& body)
{
    // These are the exact bytes the client is expected to send, with the header fields in a fixed
    // order. The Authorization field appears only when a token is given, which the login request
    // lacks.
    std::string request = "POST " + path + " HTTP/1.1\r\nAccept: */*\r\n";
    if (! token.empty())
        request += "Authorization: Bearer " + token + "\r\n";
    return request + "Connection: close\r\nContent-Length: " + std::to_string (body.size())
           + "\r\nContent-Type: application/json\r\nHost: " + host
           + "\r\nUser-Agent: cpp-httplib/0.11.4\r\n\r\n" + body;
}

// The login's time: the decimal digits after the digest in the password.
std::string loginTime (const std::string& request)
{
    // The password is "MD5:" followed by 32 hex digits and a ':', so the time starts 33 characters
    // after the prefix.
    const std::string start = R"("password":"MD5:)";
    const auto at = request.find (start);
    // If the prefix is missing or the request is too short, the result is an empty string.
    if (at == std::string::npos || at + start.size() + 33 > request.size())
        return {};
    const auto time = request.substr (at + start.size() + 33);
    // The time is the leading run of digits and '-'. For example, ...MD5:<32 hex>:12345"} gives
    // "12345".
    return time.substr (0, time.find_first_not_of ("-0123456789"));
}
} // namespace

std::string escaped (const std::string& bytes)
{
    std::string text;
    for (const unsigned char c : bytes)
    {
        // A line feed is written as \n followed by a real line break, so multi-line requests stay
        // readable when printed.
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n\n";
        else if (c < 0x20 || c >= 0x7f || c == '\\')
        {
            char code[8];
            // The eight-byte buffer holds the four characters of \xNN plus the terminator.
            std::snprintf (code, sizeof (code), "\\x%02x", c);
            text += code;
        }
        else
            text += static_cast<char> (c);
    }
    return text;
}

std::string differenceFromExpected (const std::vector<std::string>& requests, const ExpectedRequests& expected)
{
    // A run must consist of exactly four requests; any other count is reported without comparing
    // bytes.
    if (requests.size() != 4)
        return std::to_string (requests.size()) + " requests instead of 4";

    // The time comes from the login that was actually received. Only the digest and the layout
    // around it are checked against expectations.
    const auto time = loginTime (requests[0]);
    // The password is the MD5 hex of the time followed by the machine UUID, then ':' and the time
    // itself.
    const auto login = R"({"password":"MD5:)" + md5Hex (time + expected.machineUuid) + ":" + time
                       + R"(","username":")" + expected.machineUuid + R"("})";
    const std::vector<std::string> wanted {
        requestBytes ("/login", expected.hostField, {}, login),
        requestBytes ("/telemetry/registerMachine", expected.hostField, expected.token, expected.machineBody),
        requestBytes ("/telemetry/registerUser", expected.hostField, expected.token, expected.userBody),
        requestBytes ("/telemetry/registerDevice", expected.hostField, expected.token, expected.deviceBody),
    };
    // Only the first mismatch is reported, numbered from 1, with both sides escaped.
    for (size_t i = 0; i < wanted.size(); ++i)
        if (requests[i] != wanted[i])
            return "request " + std::to_string (i + 1) + " is\n" + escaped (requests[i]) + "\ninstead of\n"
                   + escaped (wanted[i]);
    return {};
}

std::string md5Hex (const std::string& message)
{
    // The buffer fits any digest. MD5 fills 16 bytes, which become 32 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check (EVP_Digest (message.data(), message.size(), digest, &length, EVP_md5(), nullptr) == 1, "MD5");
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i)
    {
        // pair holds two hex digits plus the terminator.
        std::snprintf (pair, sizeof (pair), "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::shared_ptr<Configuration> registeredUser (bool telemetryOptIn)
{
    // The configuration uses fixed UUIDs, contact fields and the beta channel. The names contain
    // UTF-8 multi-byte characters, so the tests cover encoding beyond ASCII.
    auto configuration = std::make_shared<Configuration>();
    configuration->machineUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    configuration->userUuid = "11111111-2222-3333-4444-555555555555";
    configuration->firstName = "Zo\xc3\xab";
    configuration->lastName = "\xc3\x98stergaard";
    configuration->email = "zoe@example.org";
    configuration->releaseChannel = "BETA";
    configuration->telemetryOptIn = telemetryOptIn;
    return configuration;
}

CaughtRun::CaughtRun (const std::function<std::shared_ptr<TelemetryThread>()>& make, std::shared_ptr<Configuration> configuration)
    : previous (std::cout.rdbuf (printed.rdbuf()))
{
    // Thread ids are recorded before make runs, so the threads started by make and start make up
    // the worker set.
    const auto before = threadIds();
    telemetry = make();
    telemetry->setConfiguration (std::move (configuration));
    telemetry->start();
    worker = testing_support::threadsStartedSince (before);
}

CaughtRun::~CaughtRun() { finish(); }

// Waits up to watchdog for every worker thread to end.
bool CaughtRun::ends (std::chrono::milliseconds watchdog) const { return waitForThreadsToEnd (worker, watchdog); }

std::string CaughtRun::finish()
{
    // The client is destroyed first, so anything it prints while shutting down is still caught.
    telemetry.reset();
    if (previous != nullptr)
        std::cout.rdbuf (std::exchange (previous, nullptr));
    return printed.str();
}
} // namespace webservice_testing
