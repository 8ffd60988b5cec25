#include "platform/SerialBackend.h"
#include "tests/support/SuiteExit.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    // Ports are only what a test links into ports/: no suite probes the machine's own
    // serial devices. Set before any thread, for the program and whatever it starts.
    ::setenv (platform::portsFolderOnlyVariable, "1", 1);

    ::testing::InitGoogleTest (&argc, argv);
    return testing_support::suiteExitCode (RUN_ALL_TESTS());
}
