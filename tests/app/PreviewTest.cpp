#include "ui/MainComponent.h"

#include "model/Configuration.h"
#include "platform/DataFolder.h"
#include "platform/PathBytes.h"
#include "ui/ChannelComponent.h"
#include "tests/support/ForeignFileNames.h"
#include "tests/support/SampleReads.h"
#include "tests/support/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

// Reaches the preview's members, as its own timer does.
class PreviewTestAccess
{
public:
    explicit PreviewTestAccess (MainComponent& c) : main (c) {}

    juce::AudioDeviceManager& devices() { return main.deviceManager; }
    bool isPlaying() const { return main.transportSource.isPlaying(); }
    // The frames of the preview played so far.
    juce::int64 framesPlayed() const { return main.readerSource->getNextReadPosition(); }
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

    // A preview asked for while another's read is held plays at once: no limit ends that
    // read meanwhile.
    (*reader)->setTimeLimit (60s);
    held.holdAgain();
    main->previewFile (held.file(), 100.0f);
    ASSERT_TRUE (held.waitUntilHeld());
    preview (constantFile ("next.wav", 0.5f), 100.0f);
    renderPeak();
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f);
    held.expectStillHeld ("it played only once the held read had been let go");

    // Closing the program while a preview's read is held: nothing waits for that read.
    held.holdAgain();
    main->previewFile (held.file(), 100.0f);
    ASSERT_TRUE (held.waitUntilHeld());
    reader.reset(); // the main component holds the reader alone
    main->releaseResources();
    main.reset();
    held.expectStillHeld ("the quit waited for the read");
}

namespace
{
// The audio device's thread, played by the test: block after block from the main component,
// keeping the level of the last one and the loudest since the test last asked.
class AudioThread
{
public:
    AudioThread (MainComponent& main, int blockSize)
        : thread ([this, &main, blockSize] {
              juce::AudioBuffer<float> buffer (2, blockSize);
              while (running)
              {
                  buffer.clear();
                  main.getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
                  level = buffer.getMagnitude (0, blockSize);
                  for (float was = loudest; level > was && ! loudest.compare_exchange_weak (was, level);)
                  {
                  }
                  ++blocks;
                  std::this_thread::sleep_for (1ms);
              }
          })
    {
    }

    ~AudioThread() { stop(); }

    // As closing the device does: waits for the block under way.
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    float takeLoudest() { return loudest.exchange (0.0f); }

    std::atomic<int> blocks { 0 };
    std::atomic<float> level { 0.0f };

private:
    std::atomic<float> loudest { 0.0f };
    std::atomic<bool> running { true };
    std::thread thread;
};
} // namespace

// A preview whose file stalls while it plays goes silent: the audio thread never waits on
// the file, nor does the window, when a new preview starts or when the program ends.
TEST_F (Preview, AStallWhilePlayingHoldsNeitherTheAudioNorTheWindowAndANewPreviewPlaysAtOnce)
{
    main->releaseResources();
    main.reset();
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    // Ten seconds whose reads stall after its first 100,000 bytes (three quarters of a second).
    const auto backing = constantFile ("long.wav", 0.75f, 10 * 44100).getFullPathName().toStdString();
    const auto playing = fileSystem.add ("playing.wav", { backing, std::nullopt, 100000, std::nullopt });
    const auto ending = fileSystem.add ("ending.wav", { backing, std::nullopt, 100000, std::nullopt });
    const auto next = constantFile ("next.wav", 0.5f, 10 * 44100);
    // No limit ends a held read meanwhile: only what the program does about it.
    std::optional<juce::SharedResourcePointer<SampleReader>> reader (std::in_place);
    (*reader)->setTimeLimit (60s);
    restart();
    testing_support::TickCounter meter;

    main->previewFile (juce::File (playing.string()), 100.0f);
    ASSERT_TRUE (testing_support::waitForSampleReads());
    std::optional<AudioThread> audio (std::in_place, *main, blockSize);
    ASSERT_TRUE (pumpUntil ([&] { return audio->takeLoudest() > 0.7f; })) << "the preview was not heard";
    ASSERT_TRUE (fileSystem.waitUntilHeld ("playing.wav"));
    const int blocksWhenHeld = audio->blocks;
    ASSERT_TRUE (pumpUntil ([&] { return audio->blocks > blocksWhenHeld + 100 && audio->level == 0.0f; }))
        << "the preview did not go silent";
    EXPECT_FALSE (fileSystem.gaveUp ("playing.wav")) << "the audio thread waited on the file";

    // A new preview plays while the read is held, and the window goes on meanwhile.
    const int ticksBefore = meter.ticks;
    main->previewFile (next, 100.0f);
    ASSERT_TRUE (pumpUntil ([&] { return std::abs (audio->level - 0.5f) < 1.0e-3f; })) << "the new preview was not heard";
    EXPECT_GE (meter.ticks - ticksBefore, 1);
    // Well past what was read of it before it started.
    const int blocksWhenHeard = audio->blocks;
    ASSERT_TRUE (pumpUntil ([&] { return audio->blocks > blocksWhenHeard + 100; }));
    EXPECT_NEAR (audio->level, 0.5f, 1.0e-3f) << "the new preview stopped";
    EXPECT_FALSE (fileSystem.gaveUp ("playing.wav")) << "the new preview waited for the held read";

    // The program ends while a preview's read is held: the device stops, the window goes.
    audio->takeLoudest();
    main->previewFile (juce::File (ending.string()), 100.0f);
    ASSERT_TRUE (pumpUntil ([&] { return audio->takeLoudest() > 0.7f; })) << "the last preview was not heard";
    ASSERT_TRUE (fileSystem.waitUntilHeld ("ending.wav"));
    ASSERT_TRUE (pumpUntil ([&] { return audio->level == 0.0f; }));
    reader.reset(); // the main component holds the reader alone
    audio.reset();
    main->releaseResources();
    main.reset();
    EXPECT_FALSE (fileSystem.gaveUp ("ending.wav")) << "the end waited for the held read";
    EXPECT_FALSE (fileSystem.gaveUp ("playing.wav"));
}

// A read that fails while a preview plays (a failing disk, a file cut short) ends the preview
// after what was read: it never plays on past it, in silence or otherwise.
TEST_F (Preview, AReadThatFailsWhilePlayingEndsThePreviewAfterWhatWasRead)
{
    main->releaseResources();
    main.reset();
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    // Ten seconds of three bytes a frame, of which the first 100,000 bytes can be read.
    constexpr juce::int64 readable = 100000 / 3;
    const auto intact = constantFile ("intact.wav", 0.75f, 10 * 44100);
    using File = testing_support::FaultyFileSystem::File;
    const std::pair<const char*, File> cases[] = {
        { "EIO from 100,000 bytes on", { {}, 100000, std::nullopt, std::nullopt } },
        { "cut short to 100,000 bytes", { {}, std::nullopt, std::nullopt, { { 100000, 100000 } } } },
    };
    restart();
    PreviewTestAccess access (*main);
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        SCOPED_TRACE (cases[i].first);
        auto file = cases[i].second;
        file.backing = folder.path() / ("backing" + std::to_string (i) + ".wav");
        std::filesystem::copy_file (intact.getFullPathName().toStdString(), file.backing);
        preview (juce::File (fileSystem.add ("sample" + std::to_string (i) + ".wav", file).string()), 100.0f);
        renderPeak();
        EXPECT_NEAR (renderPeak(), 0.75f, 1.0e-4f);
        juce::int64 played = 0;
        EXPECT_TRUE (pumpUntil ([&] {
            renderPeak();
            if (access.isPlaying())
                played = std::max (played, access.framesPlayed());
            return ! access.isPlaying();
        })) << "the preview did not end";
        EXPECT_LE (played, readable);
    }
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
