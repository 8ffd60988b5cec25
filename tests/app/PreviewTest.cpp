#include "ui/MainComponent.h"

#include "model/Configuration.h"
#include "platform/DataFolder.h"
#include "platform/PathBytes.h"
#include "ui/ChannelComponent.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/SampleReads.h"
#include "tests/support/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

// Reaches the preview's members, as its own timer does.
class PreviewTestAccess
{
public:
    explicit PreviewTestAccess (MainComponent& c) : main (c) {}

    juce::AudioDeviceManager& devices() { return main.deviceManager; }
    bool isPlaying() const { return main.transportSource.isPlaying(); }
    void setOutputIdleMilliseconds (double milliseconds) { main.outputIdleMilliseconds = milliseconds; }

private:
    MainComponent& main;
};

using namespace std::chrono_literals;
using testing_support::pumpMessages;
using testing_support::pumpUntil;

namespace
{
// Gives the process an ALSA configuration of our own (ALSA reads it again when the
// variable changes), so that no sound card of the machine takes part.
class ScopedAlsaConfiguration
{
public:
    ScopedAlsaConfiguration (const std::filesystem::path& file, const std::string& text)
        : written ((std::ofstream (file) << text, file)), variable ("ALSA_CONFIG_PATH", file.string())
    {
    }

private:
    std::filesystem::path written;
    testing_support::ScopedEnvironment variable;
};

// The preview rendered by calling the audio callback ourselves: ALSA knows no device, so
// no audio thread renders besides the test.
class Preview : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv ("HOME", home.path().c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        main = std::make_unique<MainComponent>();
        main->prepareToPlay (blockSize, 44100.0);
    }

    void TearDown() override
    {
        if (main != nullptr)
            main->releaseResources();
        main.reset();
    }

    // A program started anew: the mount that a test makes comes before the reader's threads.
    void restart()
    {
        if (main != nullptr)
            main->releaseResources();
        main = std::make_unique<MainComponent>();
        main->prepareToPlay (blockSize, 44100.0);
    }

    // A file of constant value, so that any block of it shows its level.
    juce::File constantFile (const char* name, float value, int frames = 44100)
    {
        auto file = folder.file().getChildFile (name);
        testing_support::writeWav (file, 44100.0, { std::vector<float> ((size_t) frames, value) }, {}, 24);
        return file;
    }

    // Plays the file once the reader has opened it, as previewFile does.
    void preview (const juce::File& file, float volume)
    {
        main->previewFile (file, volume);
        ASSERT_TRUE (testing_support::waitForSampleReads());
    }

    // A registered user whose program shows scene 4 at start, with these samples on Pad 1,
    // Pad 2 and the sensor (none for an empty path).
    static void saveUserOnSceneFour (const std::string& pad1, const std::string& pad2, const std::string& sensor)
    {
        auto configuration = std::make_shared<Configuration>();
        configuration->firstName = "Ada";
        configuration->lastName = "Lovelace";
        configuration->email = "ada@example.com";
        configuration->currentScene = 4;
        auto& scene = configuration->scenes[3];
        for (auto [channel, path] : { std::pair { &scene.channelPad1, &pad1 }, std::pair { &scene.channelPad2, &pad2 },
                                      std::pair { &scene.channelSensor, &sensor } })
        {
            if (path->empty())
                continue;
            *channel = Channel();
            (*channel)->filePath = *path;
        }
        ASSERT_TRUE (Configuration::save (platform::configurationPath(), configuration));
    }

    float renderPeak()
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();
        main->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
        return buffer.getMagnitude (0, blockSize);
    }

    static constexpr int blockSize = 512;
    testing_support::TemporaryFolder home, folder;
    ScopedAlsaConfiguration noDevices { folder.path() / "asound.conf", "" };
    std::unique_ptr<MainComponent> main;
};
} // namespace

TEST_F (Preview, IsSilentBeforeAnyPreview)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.7f, blockSize);
    main->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
    EXPECT_EQ (buffer.getMagnitude (0, blockSize), 0.0f);
}

TEST_F (Preview, ScalesByTheVolumeInPercent)
{
    const auto file = constantFile ("level.wav", 0.25f);
    for (auto [volume, expected] : { std::pair { 0.0f, 0.0f }, std::pair { 100.0f, 0.25f }, std::pair { 200.0f, 0.5f } })
    {
        preview (file, volume);
        renderPeak(); // the first block may carry the resampler's start
        EXPECT_NEAR (renderPeak(), expected, 1.0e-4f) << volume;
    }
}

TEST_F (Preview, ASecondFileReplacesTheFirstAndAnUnreadableOneIsIgnored)
{
    preview (constantFile ("first.wav", 0.25f), 100.0f);
    renderPeak();
    EXPECT_NEAR (renderPeak(), 0.25f, 1.0e-4f);

    preview (constantFile ("second.wav", 0.5f), 100.0f);
    renderPeak();
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f);

    auto text = folder.file().getChildFile ("notes.wav");
    text.replaceWithText ("not audio");
    preview (text, 10.0f);
    preview (folder.file().getChildFile ("missing.wav"), 10.0f);
    // Still the second file, at its volume: in the block after the next one too, where a
    // stopped transport has faded out.
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f);
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f);
}

TEST_F (Preview, SamplesNamedInLatin1Play)
{
    float level = 0.0f;
    for (const auto& name : testing_support::foreignFileNames())
    {
        level += 0.05f;
        const auto plain = constantFile ("plain.wav", level);
        const auto raw = testing_support::renamedTo (plain.getFullPathName().toStdString(), name.name);
        preview (platform::fileFromBytes (raw.string()), 100.0f);
        renderPeak();
        EXPECT_NEAR (renderPeak(), level, 1.0e-4f) << name.what;
    }
}

TEST_F (Preview, PlaysOnceToItsEndAndRestartsFromTheBeginning)
{
    const auto file = constantFile ("short.wav", 0.25f, 2 * blockSize);
    preview (file, 100.0f);
    for (int i = 0; i < 4; ++i)
        renderPeak();
    EXPECT_EQ (renderPeak(), 0.0f);
    preview (file, 100.0f);
    renderPeak();
    EXPECT_GT (renderPeak(), 0.2f);
}

namespace
{
// The sample texts of the channel strips in a component, depth first.
void collectSampleTexts (juce::Component& parent, std::vector<juce::String>& texts)
{
    for (auto* child : parent.getChildren())
    {
        if (dynamic_cast<ChannelComponent*> (child) != nullptr)
            texts.push_back (testing_support::childrenOfType<juce::Label> (*child).at (1)->getText());
        else
            collectSampleTexts (*child, texts);
    }
}
} // namespace

TEST_F (Preview, APipeOrATerminalInPlaceOfASampleOfTheCurrentSceneNeitherHoldsTheStartNorPlays)
{
    // A sample moved away and replaced by a named pipe, and a link to a serial device, on
    // two pads of the scene that the program shows at start.
    const auto pipe = folder.path() / "pipe.wav";
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    testing_support::SilentTerminal terminal;
    const auto device = folder.path() / "device.wav";
    std::filesystem::create_symlink (terminal.slavePath(), device);
    const auto sensor = constantFile ("sensor.wav", 0.25f);

    main->releaseResources();
    main.reset(); // it saves its own configuration as it goes
    saveUserOnSceneFour (pipe.string(), device.string(), sensor.getFullPathName().toStdString());

    testing_support::StuckReaderWatchdog watchdog ({ pipe.string() }, { &terminal });
    main = std::make_unique<MainComponent>();
    main->prepareToPlay (blockSize, 44100.0);
    EXPECT_FALSE (watchdog.hadToRelease()) << "the start waited on the pipe or the terminal";

    std::vector<juce::String> shown;
    ASSERT_TRUE (testing_support::waitForSampleReads());
    collectSampleTexts (*main, shown);
    EXPECT_EQ (shown, (std::vector<juce::String> { "Unable to load audio sample", "Unable to load audio sample", "sensor" }));

    // Previews of them return at once and leave the one playing alone.
    preview (sensor, 100.0f);
    renderPeak();
    for (const auto& blocking : { pipe, device })
        preview (platform::fileFromBytes (blocking.string()), 10.0f);
    EXPECT_NEAR (renderPeak(), 0.25f, 1.0e-4f);
    EXPECT_FALSE (watchdog.hadToRelease()) << "a preview waited on the pipe or the terminal";
}

TEST_F (Preview, ASampleOfTheCurrentSceneWhoseReadStallsHoldsNeitherTheStartNorTheWindow)
{
    main->releaseResources();
    main.reset();
    // Given up on by the file system only long after the program should have.
    testing_support::FaultyFileSystem fileSystem (150s);
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto stuck = folder.file().getChildFile ("stuck.wav");
    testing_support::writeWav (stuck, 44100.0, { std::vector<float> (44100, 0.5f) });
    const auto sensor = constantFile ("sensor.wav", 0.25f);
    testing_support::HeldRead held (fileSystem, "stuck.wav", stuck.getFullPathName().toStdString());
    saveUserOnSceneFour (held.file().getFullPathName().toStdString(), {}, sensor.getFullPathName().toStdString());

    restart();
    ASSERT_TRUE (held.waitUntilHeld());

    // The read counts as failed once it has been held as long as a transfer waits for a
    // block of a sample, 30 s (the limit as built); the samples after it are read then.
    // Pinned between that and twice that plus a slack: a limit changed several-fold fails.
    constexpr auto transferBlockLimit = 30s;
    const std::vector<juce::String> expected { "Unable to load audio sample", "Drop samples from library here", "sensor" };
    std::vector<juce::String> shown;
    ASSERT_TRUE (pumpUntil ([&] {
        shown.clear();
        collectSampleTexts (*main, shown);
        return shown == expected;
    }, 2 * transferBlockLimit + 30s)) << "shows \"" << shown.at (0) << "\"";
    held.expectGivenUpOn (transferBlockLimit);
}

TEST_F (Preview, APreviewWhoseFileStallsLeavesTheOnePlayingAndTheQuitWaitsForNoRead)
{
    main->releaseResources();
    main.reset();
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto stuck = constantFile ("stuck.wav", 0.75f);
    constexpr auto limit = 1s;
    std::optional<juce::SharedResourcePointer<SampleReader>> reader (std::in_place);
    (*reader)->setTimeLimit (limit);
    testing_support::HeldRead held (fileSystem, "stuck.wav", stuck.getFullPathName().toStdString());

    restart();
    preview (constantFile ("playing.wav", 0.25f), 100.0f);
    renderPeak();
    ASSERT_NEAR (renderPeak(), 0.25f, 1.0e-4f);

    main->previewFile (held.file(), 100.0f);
    ASSERT_TRUE (held.waitUntilHeld());
    EXPECT_NEAR (renderPeak(), 0.25f, 1.0e-4f) << "the preview playing was stopped";

    // Once the limit has passed the preview is given up on, and the one playing goes on;
    // released late, the stalled one still plays nothing.
    ASSERT_TRUE (testing_support::waitForSampleReads());
    held.expectGivenUpOn (limit);
    EXPECT_NEAR (renderPeak(), 0.25f, 1.0e-4f);
    ASSERT_TRUE (held.releaseLate());
    EXPECT_NEAR (renderPeak(), 0.25f, 1.0e-4f);

    // A preview asked for while another's read is held plays.
    held.holdAgain();
    main->previewFile (held.file(), 100.0f);
    ASSERT_TRUE (held.waitUntilHeld());
    preview (constantFile ("next.wav", 0.5f), 100.0f);
    renderPeak();
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f);
    held.expectStillHeld ("it played only once the held read had been let go");

    // Closing the program while a preview's read is held: nothing waits for that read.
    held.holdAgain();
    (*reader)->setTimeLimit (60s);
    main->previewFile (held.file(), 100.0f);
    ASSERT_TRUE (held.waitUntilHeld());
    reader.reset(); // the main component holds the reader alone
    main->releaseResources();
    main.reset();
    held.expectStillHeld ("the quit waited for the read");
}

namespace
{
// A real ALSA output that takes samples as fast as they come and discards them.
class PreviewOutput : public ::testing::Test
{
protected:
    juce::File sample (const char* name)
    {
        auto file = folder.file().getChildFile (name);
        testing_support::writeWav (file, 44100.0, { testing_support::sine (44100, 44100.0, 440.0), testing_support::sine (44100, 44100.0, 660.0) });
        return file;
    }

    static void expectOutputsOnly (juce::AudioDeviceManager& devices)
    {
        auto* device = devices.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        EXPECT_TRUE (device->getActiveInputChannels().isZero());
        EXPECT_TRUE (device->getInputChannelNames().isEmpty());
        EXPECT_TRUE (devices.getAudioDeviceSetup().inputDeviceName.isEmpty());
        EXPECT_EQ (device->getActiveOutputChannels().countNumberOfSetBits(), 2);
    }

    testing_support::ScopedDataFolder home;
    testing_support::TemporaryFolder folder;
    ScopedAlsaConfiguration nullDevice { folder.path() / "asound.conf",
                                         "pcm.!default { type null hint { show on description \"Discards\" } }\n" };
};
} // namespace

TEST_F (PreviewOutput, OpensOnlyTheOutputAndOnlyForPreviews)
{
    MainComponent main;
    main.stopTimer();
    PreviewTestAccess access (main);
    auto& devices = access.devices();
    EXPECT_EQ (devices.getCurrentAudioDevice(), nullptr) << "a device is open before any preview";

    auto text = folder.file().getChildFile ("notes.wav");
    text.replaceWithText ("not audio");
    main.previewFile (text, 100.0f);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    EXPECT_EQ (devices.getCurrentAudioDevice(), nullptr) << "a file that cannot play opened the device";

    const auto file = sample ("tone.wav");
    main.previewFile (file, 100.0f);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    expectOutputsOnly (devices);

    // The device plays the preview to its end and stays open for a while after it.
    ASSERT_TRUE (pumpUntil ([&] { return ! access.isPlaying(); }, 20s));
    EXPECT_NE (devices.getCurrentAudioDevice(), nullptr);

    // Once no preview has played for the idle time the output closes; the next one opens it.
    access.setOutputIdleMilliseconds (100.0);
    ASSERT_TRUE (pumpUntil ([&] { return devices.getCurrentAudioDevice() == nullptr; }, 20s));
    main.previewFile (file, 50.0f);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    expectOutputsOnly (devices);
    EXPECT_TRUE (pumpUntil ([&] { return ! access.isPlaying(); }, 20s));
    EXPECT_TRUE (pumpUntil ([&] { return devices.getCurrentAudioDevice() == nullptr; }, 20s));
}
