#include "platform/SerialBackend.h"
#include "tests/support/SuiteExit.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace
{
// JUCE must be initialised once per process: initialising and shutting it down for
// every test crashes on Linux.
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
} // namespace

int main (int argc, char** argv)
{
    // As in TestMain.cpp: no suite probes the machine's own serial devices.
    ::setenv (platform::portsFolderOnlyVariable, "1", 1);

    // Without DISPLAY the framework opens display :0, which may be another program's X
    // server (a window test's own, for a few seconds): when that goes, Xlib ends this
    // process. A display that cannot exist keeps such a run headless.
    if (const char* display = std::getenv ("DISPLAY"); display == nullptr || *display == '\0')
        ::setenv ("DISPLAY", "/nonexistent/kolvex-headless:0", 1);

    // JUCE installs its X error handlers (and X's thread support) only for a standalone
    // application; without them an ignorable X error ends the test process.
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };

    ::testing::InitGoogleTest (&argc, argv);
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment());
    return testing_support::suiteExitCode (RUN_ALL_TESTS());
}
