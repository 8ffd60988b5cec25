#pragma once

#include "model/Configuration.h"

#include <memory>
#include <string>

// Logs in to the maker's web service and registers the machine, the user and the device,
// once, on a worker thread of its own; then idles until it is destroyed or the opt-in is
// withdrawn. Failures end the run quietly: an exception's text goes to standard output,
// nothing is retried and nothing is reported back.
class TelemetryThread
{
public:
    static constexpr const char* serviceHost = "api.vandrel.example";
    static constexpr int servicePort = 443;

    // Bound to the service host on port 443; the server must present a certificate that
    // the system's CA store trusts, issued for that host name. The store is where OpenSSL
    // looks by default: SSL_CERT_FILE and SSL_CERT_DIR, when set, name it.
    TelemetryThread();

    // Bound to another host and port, trusting only the CA certificates of the given PEM
    // file; the host name is checked all the same.
    TelemetryThread (const std::string& host, int port, const std::string& caCertificateFile);

    // Stops the worker and waits for it: a request under way is broken off, an idling
    // worker ends within one 500 ms step, and a name lookup under way is left to end on
    // its own thread.
    ~TelemetryThread();

    TelemetryThread (const TelemetryThread&) = delete;
    TelemetryThread& operator= (const TelemetryThread&) = delete;

    void setConfiguration (std::shared_ptr<Configuration> newConfiguration);

    // Starts the worker once. When no thread can be made, the client stays idle.
    void start();

private:
    // The worker and its HTTPS client: the HTTPS library (curl) stays out of this header.
    class Impl;
    std::unique_ptr<Impl> impl;
};
