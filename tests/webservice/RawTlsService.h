#pragma once

#include "tests/webservice/LocalHttpsService.h"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webservice_testing
{
// A TLS service on 127.0.0.1 written directly on sockets and OpenSSL, for the misbehaviour
// that an HTTP server library does not offer: a reset at the TCP level, a handshake that
// never happens, a request never answered, a reply dripping in. One connection carries one
// request (the client closes after each). A pool of connection threads of known size is
// made at construction, so that the process's thread count is steady from then on.
class RawTlsService
{
public:
    enum class Behaviour
    {
        answer,            // reads the request, sends the reply, closes
        resetAfterHead,    // reads the request's head, then resets the connection (RST)
        answerAfterHead,   // reads the request's head, sends the reply and closes at once
        resetAfterRequest, // reads the whole request, then resets the connection
        noHandshake,       // accepts the TCP connection and never speaks
        neverAnswer,       // reads the request and keeps the connection open, silent
        drip,              // reads the request, sends the reply one byte at a time
        pause,             // reads the request, sends the reply, is silent, sends the rest
    };

    struct Exchange
    {
        Behaviour behaviour = Behaviour::answer;
        std::string reply; // the whole HTTP reply; empty: what a well-behaved service says
        std::chrono::milliseconds dripInterval { 0 }; // also the silence of a pause
        // Written (or dripped) again and again after the reply, until the client goes or
        // the service stops: a reply without end.
        std::string endlessTail = {};
        std::string rest = {}; // sent after a pause, when the client is still there
    };

    // On the given port of 127.0.0.1, or on a free one.
    explicit RawTlsService (const Identity& serverIdentity, int port = 0);
    ~RawTlsService();

    RawTlsService (const RawTlsService&) = delete;
    RawTlsService& operator= (const RawTlsService&) = delete;

    int port() const { return boundPort; }

    // Queued, one per connection in the order they are accepted; unscripted connections
    // get a well-behaved answer: a login reply with a token and the machine's role, the
    // body echoed back for the rest.
    void script (Exchange exchange);

    // Paths of the requests whose head has arrived, in order.
    std::vector<std::string> paths() const;
    // The bytes of each request that arrived whole (head and body), in order.
    std::vector<std::string> requests() const;
    // The server name (SNI) of each handshake that succeeded, "" where none was sent.
    std::vector<std::string> serverNames() const;
    bool waitForRequests (size_t count, std::chrono::milliseconds timeout) const;
    bool waitForConnections (size_t count, std::chrono::milliseconds timeout) const;
    // Waits until that many bytes of dripped replies have been written.
    bool waitForDrippedBytes (size_t count, std::chrono::milliseconds timeout) const;

    // Closes everything and joins; a connection that is held open ends here.
    void stop();

    static std::string httpReply (int status, const std::string& body);

private:
    static constexpr size_t poolSize = 4;

    void acceptConnections();
    void serveConnections();
    void serve (int socket, Exchange exchange);
    bool waitUntilStopped (std::chrono::milliseconds timeout); // false when stopped

    SSL_CTX* context = nullptr;
    int listener = -1;
    int wakeUp[2] { -1, -1 };
    int boundPort = -1;
    std::thread acceptor;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::deque<Exchange> scripted;
    std::deque<std::pair<int, Exchange>> waiting;
    std::vector<std::thread> pool;
    std::vector<int> openSockets;
    std::vector<std::string> received;
    std::vector<std::string> receivedWhole;
    std::vector<std::string> names;
    size_t accepted = 0;
    size_t dripped = 0;
};
} // namespace webservice_testing
