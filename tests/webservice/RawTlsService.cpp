/*
 * A TLS test server on loopback. The acceptor thread pairs each accepted socket with the next
 * scripted Exchange, or a default one, and queues the pair in `waiting`. A fixed pool of worker
 * threads takes pairs off that queue and plays each exchange out in serve. One mutex guards all
 * shared state: the queues, open sockets, recorded paths, requests, names and counters. One
 * condition variable announces every change to the workers and to the test's wait methods, and
 * stop must run before the destructor closes descriptors and frees the context.
 */
#include "tests/webservice/RawTlsService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace webservice_testing
{
namespace
{
std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

// Matching on a lowercased copy makes the field name case-insensitive, and the leading CRLF keeps
// the status line from matching. 17 is the length of "\r\ncontent-length:". stoul skips the spaces
// after the colon and stops at the "\r". A head without the field gives 0, so no body is awaited.
size_t contentLength (const std::string& head)
{
    const auto lower = lowerCase (head);
    const auto field = lower.find ("\r\ncontent-length:");
    if (field == std::string::npos)
        return 0;
    return static_cast<size_t> (std::stoul (lower.substr (field + 17)));
}

// The path is the text between the first two spaces of the request line, e.g. "POST /login
// HTTP/1.1" gives "/login"; a line with fewer than two spaces gives "".
std::string requestPath (const std::string& head)
{
    const auto start = head.find (' ');
    const auto end = head.find (' ', start + 1);
    if (start == std::string::npos || end == std::string::npos)
        return {};
    return head.substr (start + 1, end - start - 1);
}

// The client may be gone when the service writes; that must fail the write, not raise
// SIGPIPE in a process whose client is under test for exactly that signal. A signal
// raised by a write goes to the writing thread, where it stays blocked.
void blockBrokenPipeSignal()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGPIPE);
    pthread_sigmask (SIG_BLOCK, &set, nullptr);
}
} // namespace

// Port 0 lets the kernel choose; getsockname reads back the port actually bound into boundPort.
// The threads start only after the context, listener and wake-up pipe are all ready.
RawTlsService::RawTlsService (const Identity& serverIdentity, int port)
{
    context = SSL_CTX_new (TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate (context, serverIdentity.certificate.get()) != 1
        || SSL_CTX_use_PrivateKey (context, serverIdentity.key.get()) != 1)
        throw std::runtime_error ("TLS context could not be set up");

    listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (static_cast<uint16_t> (port));
    socklen_t length = sizeof (address);
    if (listener < 0 || bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || listen (listener, 16) != 0 || getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0
        || pipe2 (wakeUp, O_CLOEXEC) != 0)
        throw std::runtime_error ("no listening socket");
    boundPort = ntohs (address.sin_port);

    acceptor = std::thread ([this] { acceptConnections(); });
    // Only pool threads write to clients, so only they block SIGPIPE; the mask is per thread.
    for (size_t i = 0; i < poolSize; ++i)
        pool.emplace_back ([this] {
            blockBrokenPipeSignal();
            serveConnections();
        });
}

RawTlsService::~RawTlsService()
{
    stop();
    for (const int descriptor : { listener, wakeUp[0], wakeUp[1] })
        if (descriptor >= 0)
            close (descriptor);
    SSL_CTX_free (context);
}

// The stopping flag makes a second call return at once. Shutting sockets down under the lock pairs
// with finish, which drops a socket from openSockets under the same lock before closing it, so a
// closed and reused descriptor number is never shut down here.
void RawTlsService::stop()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (stopping)
            return;
        stopping = true;
        for (const int socket : openSockets)
            shutdown (socket, SHUT_RDWR); // wakes handshakes and reads under way
    }
    changed.notify_all();
    const char byte = 0;
    // The byte is never read, so the pipe stays readable and the acceptor's poll cannot block
    // again.
    [[maybe_unused]] const auto written = write (wakeUp[1], &byte, 1);
    acceptor.join();
    for (auto& thread : pool)
        thread.join();
    // Connections still queued were never taken by a worker once stopping was set; only they are
    // closed here.
    for (const auto& [socket, exchange] : waiting)
        close (socket);
    waiting.clear();
}

void RawTlsService::script (Exchange exchange)
{
    const std::lock_guard<std::mutex> guard (lock);
    scripted.push_back (std::move (exchange));
}

std::vector<std::string> RawTlsService::paths() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return received;
}

std::vector<std::string> RawTlsService::requests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return receivedWhole;
}

std::vector<std::string> RawTlsService::serverNames() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return names;
}

bool RawTlsService::waitForRequests (size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, timeout, [&] { return received.size() >= count; });
}

bool RawTlsService::waitForConnections (size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, timeout, [&] { return accepted >= count; });
}

bool RawTlsService::waitForDrippedBytes (size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, timeout, [&] { return dripped >= count; });
}

// Serves as a sleep that stop interrupts: true when the full timeout passed, false once stopping
// is set.
bool RawTlsService::waitUntilStopped (std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard (lock);
    return ! changed.wait_for (guard, timeout, [&] { return stopping; });
}

std::string RawTlsService::httpReply (int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string (status) + " Answer\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void RawTlsService::acceptConnections()
{
    for (;;)
    {
        pollfd waits[2] { { listener, POLLIN, 0 }, { wakeUp[0], POLLIN, 0 } };
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll (waits, 2, -1) < 0)
            continue;
        // The wake-up is checked before accept, so a connection pending at stop is left
        // unaccepted.
        if (waits[1].revents != 0)
            return;

        const int socket = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;

        const std::lock_guard<std::mutex> guard (lock);
        // With nothing scripted, the default Exchange applies: answer, with an empty reply that
        // serve fills in.
        Exchange exchange;
        if (! scripted.empty())
        {
            exchange = std::move (scripted.front());
            scripted.pop_front();
        }
        ++accepted;
        openSockets.push_back (socket);
        waiting.emplace_back (socket, std::move (exchange));
        changed.notify_all();
    }
}

void RawTlsService::serveConnections()
{
    for (;;)
    {
        std::unique_lock<std::mutex> guard (lock);
        changed.wait (guard, [this] { return stopping || ! waiting.empty(); });
        // Stopping wins over queued work; stop closes whatever is left in `waiting`.
        if (stopping)
            return;
        auto [socket, exchange] = std::move (waiting.front());
        waiting.pop_front();
        guard.unlock();
        serve (socket, std::move (exchange));
    }
}

void RawTlsService::serve (int socket, Exchange exchange)
{
    SSL* ssl = nullptr;
    bool graceful = true;
    // A graceful end sends close_notify via SSL_shutdown; every failure path skips it. The socket
    // leaves openSockets under the lock before it is closed, matching stop.
    const auto finish = [&] {
        if (ssl != nullptr)
        {
            if (graceful)
                SSL_shutdown (ssl);
            SSL_free (ssl);
        }
        const std::lock_guard<std::mutex> guard (lock);
        openSockets.erase (std::find (openSockets.begin(), openSockets.end(), socket));
        close (socket);
    };
    const auto reset = [&] {
        // Linger on with zero time makes close send RST instead of FIN.
        const linger abortive { 1, 0 };
        setsockopt (socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof (abortive));
        graceful = false;
        finish();
    };
    const auto forever = std::chrono::hours (1);

    if (exchange.behaviour == Behaviour::noHandshake)
    {
        // The socket is held unread until stop's shutdown; the client sees a handshake that never
        // starts.
        waitUntilStopped (forever);
        finish();
        return;
    }

    ssl = SSL_new (context);
    SSL_set_fd (ssl, socket);
    // The socket is blocking, so a silent client holds this worker until stop shuts the socket
    // down and the handshake fails.
    if (SSL_accept (ssl) != 1)
    {
        graceful = false;
        finish();
        return;
    }
    {
        const auto* name = SSL_get_servername (ssl, TLSEXT_NAMETYPE_host_name);
        const std::lock_guard<std::mutex> guard (lock);
        // Names are recorded only for handshakes that succeeded; a client sending no SNI gives "".
        names.emplace_back (name != nullptr ? name : "");
    }

    std::string data;
    char buffer[4096];
    const auto readMore = [&] {
        const int count = SSL_read (ssl, buffer, sizeof (buffer));
        if (count <= 0)
            return false;
        data.append (buffer, static_cast<size_t> (count));
        return true;
    };

    size_t headEnd;
    while ((headEnd = data.find ("\r\n\r\n")) == std::string::npos)
        if (! readMore())
        {
            graceful = false;
            finish();
            return;
        }
    // The head keeps its terminating blank line (headEnd + 4). The path is recorded before any
    // behaviour branches, so resetAfterHead and answerAfterHead connections appear in paths().
    const auto head = data.substr (0, headEnd + 4);
    const auto path = requestPath (head);
    {
        const std::lock_guard<std::mutex> guard (lock);
        received.push_back (path);
    }
    changed.notify_all();

    if (exchange.behaviour == Behaviour::resetAfterHead)
    {
        reset();
        return;
    }

    if (exchange.behaviour == Behaviour::answerAfterHead)
    {
        SSL_write (ssl, exchange.reply.data(), static_cast<int> (exchange.reply.size()));
        finish();
        return;
    }

    const auto length = contentLength (head);
    // E.g. a 120-byte head with Content-Length 30 reads until data holds at least 150 bytes.
    // Anything read beyond that stays in data and is recorded in receivedWhole too.
    while (data.size() - head.size() < length)
        if (! readMore())
        {
            graceful = false;
            finish();
            return;
        }
    const auto body = data.substr (head.size(), length);
    {
        const std::lock_guard<std::mutex> guard (lock);
        receivedWhole.push_back (data);
    }

    if (exchange.behaviour == Behaviour::resetAfterRequest)
    {
        reset();
        return;
    }
    if (exchange.behaviour == Behaviour::neverAnswer)
    {
        waitUntilStopped (forever);
        graceful = false;
        finish();
        return;
    }

    auto reply = exchange.reply;
    // The default login reply carries the token the tests expect; any other path gets its own body
    // echoed back.
    if (reply.empty())
        reply = httpReply (200, path == "/login"
                                    ? R"({"username":"machine","roles":["REGISTERED_MACHINE"],"access_token":"SECRET-raw-token","token_type":"bearer","expires_in":3600})"
                                    : body);

    if (exchange.behaviour == Behaviour::drip)
    {
        // Each written byte raises dripped and wakes waitForDrippedBytes, then the thread sleeps
        // dripInterval; a failed write or stop ends the drip. At 100 ms that is ten bytes a
        // second.
        const auto drip = [&] (const std::string& bytes) {
            for (const char byte : bytes)
            {
                if (SSL_write (ssl, &byte, 1) != 1)
                    return false;
                {
                    const std::lock_guard<std::mutex> guard (lock);
                    ++dripped;
                }
                changed.notify_all();
                if (! waitUntilStopped (exchange.dripInterval))
                    return false;
            }
            return true;
        };
        // The tail is dripped over and over only after the whole reply went out.
        if (drip (reply))
            while (! exchange.endlessTail.empty() && drip (exchange.endlessTail))
            {
            }
    }
    else if (SSL_write (ssl, reply.data(), static_cast<int> (reply.size())) != static_cast<int> (reply.size()))
    {
        // A short or failed write skips close_notify.
        graceful = false;
    }
    else if (exchange.behaviour == Behaviour::pause)
    {
        // The rest goes out only if the whole silence passed without stop.
        if (waitUntilStopped (exchange.dripInterval))
            SSL_write (ssl, exchange.rest.data(), static_cast<int> (exchange.rest.size()));
    }
    else if (! exchange.endlessTail.empty())
    {
        // Until the client breaks the connection off (or the service stops, which shuts
        // the socket down).
        while (SSL_write (ssl, exchange.endlessTail.data(), static_cast<int> (exchange.endlessTail.size())) > 0)
        {
        }
        graceful = false;
    }
    finish();
}
} // namespace webservice_testing
