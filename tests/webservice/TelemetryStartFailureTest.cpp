#include "model/Configuration.h"
#include "webservice/TelemetryThread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace
{
// The process's current address-space size in bytes.
rlim_t addressSpaceInUse()
{
    std::ifstream statm ("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t> (sysconf (_SC_PAGESIZE));
}
} // namespace

// Runs in a process of its own, before any thread has existed, so that no cached thread
// stack can be reused: with the address space capped a few megabytes above what is in use,
// a new thread's stack cannot be mapped.
TEST (TelemetryStartFailure, NoThreadLeavesTheClientIdleAndTheProgramRunning)
{
    auto configuration = std::make_shared<Configuration>();
    configuration->telemetryOptIn = true;
    // Port 9 on the loopback: were a request sent after all, it would fail quickly.
    auto telemetry = std::make_shared<TelemetryThread> ("127.0.0.1", 9, "/nonexistent-ca.pem");
    telemetry->setConfiguration (configuration);

    std::ostringstream output;
    auto* previous = std::cout.rdbuf (output.rdbuf());

    rlimit original {};
    ASSERT_EQ (getrlimit (RLIMIT_AS, &original), 0);
    rlimit capped = original;
    capped.rlim_cur = addressSpaceInUse() + 4 * 1024 * 1024;
    ASSERT_EQ (setrlimit (RLIMIT_AS, &capped), 0);

    EXPECT_NO_THROW (telemetry->start());

    ASSERT_EQ (setrlimit (RLIMIT_AS, &original), 0);
    std::cout.rdbuf (previous);

    EXPECT_FALSE (output.str().empty()) << "the failure's text is printed";
    // Destruction must not wait for or join a thread that never existed.
    telemetry.reset();
    SUCCEED();
}
