// Samples whose headers claim far more audio than their files hold, synchronised by a worker
// in a child process whose address space is capped: were the claimed length allocated, the
// child would fail instead of this machine's memory, and the test reports how it ended.
#include "tests/operations/DamagedSamples.h"
#include "tests/operations/OperationsTestSupport.h"
#include "tests/operations/WholeBufferConversion.h"
#include "operations/SynchronizationThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

using namespace operations_testing;
using namespace damaged_samples;
using devicesim::Simulator;

namespace
{
constexpr rlim_t headroom = 512u * 1024 * 1024;

rlim_t addressSpaceInUse()
{
    std::ifstream statm ("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * (rlim_t) sysconf (_SC_PAGESIZE);
}

// Runs one synchronisation in a child process with at most `headroom` more address space
// than it starts with. Returns how the child ended, as text; "progress 100" on success.
std::string synchroniseInCappedChild (const std::shared_ptr<Configuration>& configuration)
{
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    if (child == 0)
    {
        rlimit capped {};
        ::getrlimit (RLIMIT_AS, &capped);
        capped.rlim_cur = addressSpaceInUse() + headroom;
        if (::setrlimit (RLIMIT_AS, &capped) != 0)
            ::_exit (120);
        int progress = -2;
        {
            SynchronizationThread worker;
            worker.setConfiguration (configuration);
            worker.start();
            worker.waitForRun();
            progress = worker.getProgress();
        }
        ::_exit (progress == 100 ? 0 : 100);
    }

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int status = 0;
    while (::waitpid (child, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
            return "the synchronisation did not end within two minutes";
        }
        std::this_thread::sleep_for (10ms);
    }
    if (WIFSIGNALED (status))
        return std::string ("the synchronisation ended the process with signal ") + ::strsignal (WTERMSIG (status));
    if (WEXITSTATUS (status) == 0)
        return "progress 100";
    return "the synchronisation ended with exit status " + std::to_string (WEXITSTATUS (status));
}

class OversizedSample : public ::testing::Test
{
protected:
    juce::File file (const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const auto result = juce::File (data.files().string()).getChildFile (name);
        EXPECT_TRUE (write (result, bytes));
        return result;
    }

    static Channel channelFor (const juce::File& file, const std::string& name)
    {
        Channel channel;
        channel.filePath = file.getFullPathName().toStdString();
        channel.name = name;
        return channel;
    }

    // What the synchronisation sends for an intact copy of the sample.
    static std::pair<std::vector<float>, std::vector<float>> converted (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::pair<std::vector<float>, std::vector<float>> sides;
        reference::readWholeSample (formats, channelFor (file, ""), sides.first, sides.second);
        return sides;
    }

    ScopedDataFolder data;
};
} // namespace

TEST_F (OversizedSample, InterruptedRecordingsSyncWithTheAudioTheyHoldAndHugeClaimsWithNone)
{
    const int rate = 44100;
    const auto second = stereoTones (rate, rate);
    const uint64_t terabytes = 4ull << 40;

    const auto intactWav = file ("intact.wav", pcmFile (Container::wav, 2, rate, second));
    const auto intactAiff = file ("intact.aiff", pcmFile (Container::aiff, 2, rate, second));
    struct Case
    {
        juce::File file;
        juce::File intact; // what it holds; none for an empty track
    };
    const Case cases[] = {
        // A recording stopped before its header was finished: data size 0xFFFFFFFF.
        { file ("interrupted.wav", pcmFile (Container::wav, 2, rate, second, 0xFFFFFFFF)), intactWav },
        // Its frame count and sound data size claim two gigabytes (more does not fit the
        // framework's reading of the form size).
        { file ("interrupted.aiff", pcmFile (Container::aiff, 2, rate, second, 0x7FFFFF00)), intactAiff },
        { file ("terabytes-of-one-second.wav", pcmFile (Container::rf64, 2, rate, second, terabytes)), intactWav },
        { file ("terabytes-of-nothing.wav", pcmFile (Container::rf64, 2, rate, {}, terabytes)), {} },
    };

    auto configuration = std::make_shared<Configuration>();
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        auto& scene = configuration->scenes[i / 3];
        auto& slot = i % 3 == 0 ? scene.channelSensor : i % 3 == 1 ? scene.channelPad1 : scene.channelPad2;
        slot = channelFor (cases[i].file, "Sample " + std::to_string (i));
    }

    Simulator device (data.device (2));
    EXPECT_EQ (synchroniseInCappedChild (configuration), "progress 100");

    const auto tracks = device.tracks();
    ASSERT_EQ (tracks.size(), 60u);
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].file.getFileName());
        const auto& track = tracks[i];
        EXPECT_EQ (track.name, "Sample " + std::to_string (i));
        EXPECT_TRUE (track.crcMatches());
        if (cases[i].intact == juce::File())
        {
            EXPECT_EQ (track.frameCount, 0u);
            EXPECT_TRUE (track.chunkPositions.empty());
            continue;
        }
        EXPECT_EQ (track.frameCount, 48820u);
        const auto [left, right] = converted (cases[i].intact);
        EXPECT_EQ (track.left, left);
        EXPECT_EQ (track.right, right);
    }
    EXPECT_EQ (device.sceneCount(), 20u);
}
