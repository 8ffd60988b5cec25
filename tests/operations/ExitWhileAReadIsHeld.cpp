// A program that synchronises a sample held by a mount that stopped answering, lets the run
// end on its own (the read takes longer than the limit) and returns from main; the held read
// is let go only once the exit has begun and has destroyed the program's statics. It says
// what it saw on its standard output. Whatever a thread left behind touches of the destroyed
// statics, AddressSanitizer reports on its standard error, and ends it with a failed status.
#include "model/Configuration.h"
#include "operations/SynchronizationThread.h"
#include "platform/SerialBackend.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{
using namespace std::chrono_literals;

// Left alive through the exit, which needs it to let the read go.
testing_support::FaultyFileSystem* fileSystem = nullptr;

void say (const char* line)
{
    std::printf ("%s\n", line);
    std::fflush (stdout);
}

// Registered before any static of the program is made, so run after all of them are gone.
void releaseTheHeldRead()
{
    say ("exit began");
    fileSystem->release ("held.wav");
    say (fileSystem->waitUntilClosed ("held.wav", 30s) ? "released and closed" : "released, not closed");
}
} // namespace

int main()
{
    std::atexit (releaseTheHeldRead);
    ::setenv (platform::portsFolderOnlyVariable, "1", 1);

    fileSystem = new testing_support::FaultyFileSystem (1h);
    if (! fileSystem->mounted())
    {
        std::printf ("not mounted: %s\n", fileSystem->whyNotMounted().c_str());
        std::fflush (stdout);
        std::_Exit (2);
    }

    {
        testing_support::ScopedDataFolder data;
        const auto first = juce::File (data.root().string()).getChildFile ("first.wav");
        const auto backing = juce::File (data.root().string()).getChildFile ("backing.wav");
        testing_support::writeWav (first, 44100.0, { testing_support::sine (1000, 44100.0, 300.0) });
        testing_support::writeWav (backing, 44100.0, { testing_support::sine (1000, 44100.0, 500.0) });
        const auto held = fileSystem->add ("held.wav", { backing.getFullPathName().toStdString(), std::nullopt, 0, std::nullopt });

        auto configuration = std::make_shared<Configuration>();
        configuration->scenes[0].channelSensor = Channel();
        configuration->scenes[0].channelSensor->filePath = first.getFullPathName().toStdString();
        configuration->scenes[0].channelPad1 = Channel();
        configuration->scenes[0].channelPad1->filePath = held.string();

        devicesim::Options options;
        options.dataFolder = data.dataFolder();
        options.comNumber = 1;
        devicesim::Simulator device (options);

        SynchronizationThread worker;
        worker.setConfiguration (configuration);
        worker.setFileWaitLimit (1s);
        worker.start();
        worker.waitForRun();
        std::printf ("run: %s\n", worker.getStatus().c_str());
        say (fileSystem->waitUntilHeld ("held.wav", 0ms) ? "held when the run ended" : "not held when the run ended");
    }
    return 0;
}
