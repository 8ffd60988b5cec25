/*
 * Runs SynchronizationThread against simulated devices and checks what each device receives: sixty
 * track records with their audio, twenty scene records, and the progress and status text the
 * worker publishes. Each test fills the shared Configuration and sets up Simulator devices, some
 * with injected faults. It starts a worker through run or synchronisedTracks, then reads back the
 * device's records and command log. The counts show the order: each slot's audio, then its track
 * record, then after three slots the scene record. Audio and track records get three tries; one
 * refused scene record ends the run. OpenCounter counts opens of a sample through inotify, and
 * FaultyFileSystem serves samples that fail or stall.
 */
#include "operations/SynchronizationThread.h"
#include "tests/operations/OperationsTestSupport.h"
#include "tests/operations/WholeBufferConversion.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/ForeignFileNames.h"
#include "operations/SampleConversion.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

using namespace operations_testing;
using devicesim::Fault;
using devicesim::Simulator;
namespace cmd = devicesim::command;

namespace
{
// A written test sample: its file and the rate and frame count it was written with, which feed
// expectedFrames.
struct Sample
{
    juce::File file;
    double rate;
    int length;
};

// Counts how often a file is opened, as the kernel sees it. Closes are watched too: the
// kernel merges identical events that follow each other unread.
class OpenCounter
{
public:
    // Opens a non-blocking inotify instance and watches the file for opens and read-only closes. A
    // failure leaves fd or watch negative, which valid reports, so tests assert valid before
    // trusting the count.
    explicit OpenCounter (const juce::File& file)
        : fd (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        watch = ::inotify_add_watch (fd, file.getFullPathName().toRawUTF8(), IN_OPEN | IN_CLOSE_NOWRITE);
    }
    // Closing the inotify descriptor also drops its watch.
    ~OpenCounter() { ::close (fd); }
    OpenCounter (const OpenCounter&) = delete;
    OpenCounter& operator= (const OpenCounter&) = delete;

    bool valid() const { return fd >= 0 && watch >= 0; }

    // Drains every queued event and returns the running total of opens, so counts add up across
    // calls. Because the descriptor is non-blocking, read returns -1 once the queue is empty and
    // the loop ends, so only events already queued are counted.
    int opens()
    {
        // Aligned so each event can be read in place; when one read does not take all the queued
        // events, the outer loop reads again.
        alignas (inotify_event) char buffer[4096];
        for (;;)
        {
            const auto n = ::read (fd, buffer, sizeof (buffer));
            if (n <= 0)
                return count;
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                if ((event->mask & IN_OPEN) != 0)
                    ++count;
                // Events vary in size: the fixed header is followed by len bytes of name, so the
                // next event starts after both.
                at += (ssize_t) (sizeof (inotify_event) + event->len);
            }
        }
    }

private:
    int fd;
    int watch = -1;
    // Total opens seen over every call to opens().
    int count = 0;
};

// Frames a track should hold at 48820 Hz, the rate at which the first test's native sample arrives
// unchanged: length times 48820 over the source rate, truncated. For 4410 frames at 44100 Hz:
// 215,296,200 / 44100 = 4882. The 64-bit product keeps long samples from overflowing int.
uint32_t expectedFrames (int length, double rate)
{
    return (uint32_t) (((int64_t) length * 48820) / (int64_t) rate);
}

// Each test gets a fresh data folder and an empty configuration whose twenty scenes it fills
// before a run.
class Synchronization : public ::testing::Test
{
protected:
    // Writes a WAV of sine tones into the data folder: channel c is at 200 + 150·c Hz with
    // amplitude 0.3 + 0.2·c. In a stereo sample that gives 200 Hz at 0.3 and 350 Hz at 0.5, so a
    // swap of left and right would show.
    Sample makeSample (const std::string& name, double rate, int length, int numChannels)
    {
        const auto file = juce::File (data.files().string()).getChildFile (name);
        std::vector<std::vector<float>> channels;
        for (int c = 0; c < numChannels; ++c)
            channels.push_back (testing_support::sine (length, rate, 200.0 + 150.0 * c, 0.3f + 0.2f * (float) c));
        testing_support::writeWav (file, rate, channels);
        return { file, rate, length };
    }

    // Builds a slot's channel from a path, display name and volume. A volume of 150 arrives as a
    // factor of 1.5 in the first test.
    static Channel channelFor (const juce::File& file, const std::string& name, float volume = 100.0f)
    {
        Channel channel;
        channel.filePath = file.getFullPathName().toStdString();
        channel.name = name;
        channel.volume = volume;
        return channel;
    }

    // Where track i comes from: the sensor, pad 1 and pad 2 of scene i / 3.
    std::optional<Channel>& slotOfTrack (size_t track)
    {
        auto& scene = configuration->scenes[track / 3];
        // Track 59 is scene 19's pad 2 (59 / 3 = 19, 59 % 3 = 2); track 4 is scene 1's pad 1.
        return track % 3 == 0 ? scene.channelSensor : track % 3 == 1 ? scene.channelPad1 : scene.channelPad2;
    }

    // A whole synchronisation to a simulated device, which must complete: the tracks the
    // device then holds.
    std::vector<devicesim::TrackRecord> synchronisedTracks()
    {
        // The simulator exists before start so the worker can find it. It is declared before the
        // worker, so it is destroyed after it and outlives the run.
        Simulator device (data.device (3));
        SynchronizationThread worker;
        EXPECT_EQ (run (worker), std::make_pair (100, std::string ("Complete")));
        return device.tracks();
    }

    // Hands over the configuration before start, expects the worker to have stopped once
    // waitUntilFinished returns, and returns the final progress and status as a pair.
    std::pair<int, std::string> run (SynchronizationThread& worker)
    {
        worker.setConfiguration (configuration);
        EXPECT_TRUE (worker.start());
        EXPECT_TRUE (waitUntilFinished (worker));
        EXPECT_FALSE (worker.isRunning());
        return { worker.getProgress(), worker.getStatus() };
    }

    ScopedDataFolder data;
    std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>();
};
} // namespace

TEST_F (Synchronization, SendsEveryScenesTracksAudioAndRecords)
{
    // 4410 frames at 44100 Hz become 4882 frames, and 1000 frames at 22050 Hz become 2214. The
    // native sample keeps its 3000 frames. 2049 frames are one chunk of 2048 plus one frame, so
    // two chunks.
    const auto stereo = makeSample ("stereo.wav", 44100.0, 4410, 2);
    const auto mono = makeSample ("mono.wav", 22050.0, 1000, 1);
    const auto native = makeSample ("native.wav", 48820.0, 3000, 2);
    const auto twoChunks = makeSample ("two-chunks.wav", 48820.0, 2049, 1);
    const auto deleted = makeSample ("deleted.wav", 44100.0, 500, 1);
    // Deleted right after writing, so its slot names a file that is gone; it must arrive as an
    // empty track that still carries its name.
    ASSERT_TRUE (deleted.file.deleteFile());

    auto& first = configuration->scenes[0];
    first.name = "Opening";
    first.channelSensor = channelFor (stereo.file, "Stereo hit");
    // Neither 300 nor -1 fits a byte, so the scene record is expected to carry their low bytes: 44
    // (300 − 256) and 255.
    first.channelSensor->threshold = 300;
    first.channelSensor->sensitivity = -1;
    first.channelSensor->gain = 2.5f;
    // Threshold, sensitivity and gain are left untouched here; the scene checks below expect 10,
    // 10 and 1.0 for this slot.
    first.channelPad1 = channelFor (mono.file, "Mono snare", 50.0f);
    first.channelPad2 = channelFor (native.file, "Native", 150.0f);
    first.channelPad2->threshold = 10;
    first.channelPad2->sensitivity = 20;
    first.channelPad2->gain = 0.75f;
    // Scene 1's pad 1 is track 4 (3·1 + 1).
    configuration->scenes[1].channelPad1 = channelFor (deleted.file, "Gone kick");
    configuration->scenes[19].name = "Last";
    configuration->scenes[19].channelPad2 = channelFor (twoChunks.file, "Long");

    Simulator device (data.device (3));
    SynchronizationThread worker;
    // Attached before start so the recorder sees the worker's first published state.
    ProgressRecorder recorder (worker);
    const auto [progress, status] = run (worker);
    const auto seen = recorder.stop();

    EXPECT_EQ (progress, 100);
    EXPECT_EQ (status, "Complete");

    // Tracks: sixty records in order, each checksum announced as received.
    const auto tracks = device.tracks();
    // All sixty tracks are sent, whether their slots are filled or not.
    ASSERT_EQ (tracks.size(), 60u);
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        const auto& track = tracks[i];
        EXPECT_EQ (track.id, (int) i);
        EXPECT_TRUE (track.crcMatches()) << "track " << i;
        EXPECT_TRUE (track.paddingIsZero) << "track " << i;
        // Chunks of 2048 frames, rounded up: 4882 frames need (4882 + 2047) / 2048 = 3 chunks, and
        // an empty track needs none. Chunk k is expected at position 32·k.
        EXPECT_EQ (track.chunkPositions.size(), (track.frameCount + 2047) / 2048) << "track " << i;
        for (size_t k = 0; k < track.chunkPositions.size(); ++k)
            EXPECT_EQ (track.chunkPositions[k], 32 * k) << "track " << i;
    }

    EXPECT_EQ (tracks[0].frameCount, expectedFrames (stereo.length, stereo.rate));
    EXPECT_EQ (tracks[0].frameCount, 4882u);
    EXPECT_EQ (tracks[0].name, "Stereo hit");
    EXPECT_EQ (tracks[1].frameCount, expectedFrames (mono.length, mono.rate));
    EXPECT_EQ (tracks[1].name, "Mono snare");
    // A mono sample is expected in both channels.
    EXPECT_EQ (tracks[1].left, tracks[1].right);
    EXPECT_EQ (tracks[2].frameCount, 3000u);
    EXPECT_EQ (tracks[2].name, "Native");
    EXPECT_EQ (tracks[4].frameCount, 0u);
    EXPECT_EQ (tracks[4].announcedCrc, 0u);
    EXPECT_EQ (tracks[4].name, "Gone kick");
    EXPECT_EQ (tracks[59].frameCount, 2049u);
    // Unset slots in scenes 1, 2, 10 and 19: no audio, no checksum, no name, no chunks.
    for (const int empty : { 3, 5, 6, 30, 57, 58 })
    {
        EXPECT_EQ (tracks[(size_t) empty].frameCount, 0u) << empty;
        EXPECT_EQ (tracks[(size_t) empty].announcedCrc, 0u) << empty;
        EXPECT_EQ (tracks[(size_t) empty].name, "") << empty;
        EXPECT_TRUE (tracks[(size_t) empty].chunkPositions.empty()) << empty;
    }

    // The sample at the device's rate arrives sample for sample, left and right in place,
    // scaled by 1.5.
    const auto source = testing_support::readChannels (native.file);
    ASSERT_EQ (source.size(), 2u);
    ASSERT_EQ (tracks[2].left.size(), source[0].size());
    ASSERT_EQ (tracks[2].right.size(), source[1].size());
    for (size_t i = 0; i < source[0].size(); ++i)
    {
        // Exact float equality holds because nothing is resampled at this rate; only the volume
        // factor is applied.
        ASSERT_EQ (tracks[2].left[i], 1.5f * source[0][i]) << i;
        ASSERT_EQ (tracks[2].right[i], 1.5f * source[1][i]) << i;
    }

    // Scenes: twenty records with the low bytes of threshold and sensitivity.
    const auto scenes = device.scenes();
    ASSERT_EQ (scenes.size(), 20u);
    for (size_t s = 0; s < scenes.size(); ++s)
    {
        EXPECT_EQ (scenes[s].index, (int) s);
        // Each scene entry points at its own track, 3·s + slot, whether the slot is empty or not.
        for (size_t slot = 0; slot < 3; ++slot)
            EXPECT_EQ (scenes[s].entries[slot].trackId, 3 * s + slot);
    }
    EXPECT_EQ (scenes[0].name, "Opening");
    EXPECT_EQ (scenes[19].name, "Last");
    EXPECT_EQ (scenes[5].name, "");
    EXPECT_EQ (scenes[0].entries[0].threshold, 44);
    EXPECT_EQ (scenes[0].entries[0].sensitivity, 255);
    EXPECT_EQ (scenes[0].entries[0].gain, 2.5f);
    EXPECT_EQ (scenes[0].entries[1].threshold, 10);
    EXPECT_EQ (scenes[0].entries[1].sensitivity, 10);
    EXPECT_EQ (scenes[0].entries[1].gain, 1.0f);
    EXPECT_EQ (scenes[0].entries[2].sensitivity, 20);
    EXPECT_EQ (scenes[0].entries[2].gain, 0.75f);
    // A slot without a channel: zero parameters.
    EXPECT_EQ (scenes[1].entries[0].threshold, 0);
    EXPECT_EQ (scenes[1].entries[0].sensitivity, 0);
    EXPECT_EQ (scenes[1].entries[0].gain, 0.0f);

    // What the dialog can see: scene starts in order, each with its own progress, then the end.
    ASSERT_FALSE (seen.empty());
    EXPECT_EQ (seen.back(), std::make_pair (100, std::string ("Complete")));
    int last = -1;
    // Progress must rise strictly from one scene text to the next. Each value is a multiple of 5
    // and names scene p / 5 + 1, so 30 names scene 7. Twenty scenes at 5 each reach 100 with
    // Complete. An initial 0 with Not started. is accepted before the first scene.
    for (const auto& [p, text] : seen)
    {
        if (text == "Not started.")
        {
            EXPECT_EQ (p, 0);
            continue;
        }
        if (text == "Complete")
            continue;
        EXPECT_GT (p, last) << text;
        last = p;
        EXPECT_EQ (text, "Syncing scene " + std::to_string (p / 5 + 1) + " to PrynTrigger.");
        EXPECT_EQ (p % 5, 0);
    }
}

TEST_F (Synchronization, APipeOrATerminalInPlaceOfASampleIsSentAsAnEmptyTrackWithoutWaiting)
{
    // A sample moved away and replaced by a named pipe; a link to a serial device.
    const auto pipe = data.files() / "pipe.wav";
    // A FIFO with no writer: opening it for reading would block, which is what the watchdog below
    // watches for.
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    testing_support::SilentTerminal terminal;
    const auto device = data.files() / "device.wav";
    // A link named like a sample that leads to a terminal which never sends anything.
    std::filesystem::create_symlink (terminal.slavePath(), device);
    const auto after = makeSample ("after.wav", 44100.0, 1000, 1);

    auto& scene = configuration->scenes[2];
    scene.channelSensor = channelFor (juce::File (pipe.string()), "Piped");
    scene.channelPad1 = channelFor (juce::File (device.string()), "Terminal");
    scene.channelPad2 = channelFor (after.file, "After");

    // The watchdog frees a reader stuck on the pipe or the terminal and records whether it had to;
    // the run must not need it.
    testing_support::StuckReaderWatchdog watchdog ({ pipe.string() }, { &terminal });
    const auto tracks = synchronisedTracks();
    EXPECT_FALSE (watchdog.hadToRelease()) << "the synchronisation waited on the pipe or the terminal";

    ASSERT_EQ (tracks.size(), 60u);
    // Scene 2's sensor and pad 1 are tracks 6 and 7; both are sent empty and keep their names.
    for (const auto& [track, name] : { std::pair { 6, "Piped" }, std::pair { 7, "Terminal" } })
    {
        EXPECT_EQ (tracks[(size_t) track].frameCount, 0u) << name;
        EXPECT_EQ (tracks[(size_t) track].announcedCrc, 0u) << name;
        EXPECT_TRUE (tracks[(size_t) track].chunkPositions.empty()) << name;
        EXPECT_EQ (tracks[(size_t) track].name, name);
    }
    // The sample after them is still read and sent, so the two special files did not end the run.
    EXPECT_EQ (tracks[8].frameCount, expectedFrames (after.length, after.rate));
    EXPECT_TRUE (tracks[8].crcMatches());
}

TEST_F (Synchronization, ASampleNamedWithoutItsFullPathIsSentEmptyAsTheStripShowsIt)
{
    // The strip calls it unreadable and plays nothing, whatever the working directory holds.
    const auto bare = makeSample ("bare.wav", 44100.0, 1000, 1);
    // The working directory holds bare.wav, so a lookup relative to it would find the file; the
    // track must still be empty.
    testing_support::ScopedWorkingDirectory workingDirectory (data.files());
    configuration->scenes[0].channelPad1 = Channel();
    configuration->scenes[0].channelPad1->filePath = "bare.wav";
    configuration->scenes[0].channelPad1->name = "Bare";

    const auto tracks = synchronisedTracks();
    ASSERT_EQ (tracks.size(), 60u);
    // Scene 0's pad 1 is track 1.
    EXPECT_EQ (tracks[1].frameCount, 0u);
    EXPECT_EQ (tracks[1].name, "Bare");
}

TEST_F (Synchronization, PublishesEachScenesProgressWhileItIsBeingSent)
{
    // Unanswered track records hold the run at known scenes for a second each.
    Simulator device (data.device (1));
    device.addFault (Fault::noReply (cmd::trackData).onNth (1));  // scene 1
    // With all slots empty, every scene sends three track records. Scene 1's first record is tried
    // twice, so scene 1 uses four records and scenes 2 to 6 fifteen more. That makes the 20th
    // record the first of scene 7.
    device.addFault (Fault::noReply (cmd::trackData).onNth (20)); // scene 7 (after one retry)
    device.addFault (Fault::noReply (cmd::trackData).onNth (60)); // scene 20 (after two)

    SynchronizationThread worker;
    worker.setConfiguration (configuration);
    ASSERT_TRUE (worker.start());

    // Progress while scene n is sent is (n − 1)·5: 0 for scene 1, 30 for scene 7, 95 for scene 20.
    const std::pair<size_t, std::pair<int, std::string>> stalls[] = {
        { 1, { 0, "Syncing scene 1 to PrynTrigger." } },
        { 20, { 30, "Syncing scene 7 to PrynTrigger." } },
        { 60, { 95, "Syncing scene 20 to PrynTrigger." } },
    };
    for (const auto& [count, expected] : stalls)
    {
        ASSERT_TRUE (waitFor ([&device, count = count] { return device.commandCount (cmd::trackData) >= count; }));
        // Read while the worker still waits on the unanswered record, so it must report running.
        const auto reading = worker.snapshot();
        EXPECT_EQ (reading.progress, expected.first);
        EXPECT_EQ (reading.status, expected.second);
        EXPECT_TRUE (reading.running);
    }

    ASSERT_TRUE (waitUntilFinished (worker));
    EXPECT_EQ (worker.getProgress(), 100);
    EXPECT_EQ (worker.getStatus(), "Complete");
    EXPECT_EQ (device.sceneCount(), 20u);
}

TEST_F (Synchronization, AudioThatFailsTwiceIsReadAgainAndSentTheThirdTime)
{
    const auto sample = makeSample ("retry.wav", 44100.0, 3000, 2);
    configuration->scenes[0].channelSensor = channelFor (sample.file, "Retry");
    // Set up before the run, so every open of the sample by the worker is counted.
    OpenCounter opens (sample.file);
    ASSERT_TRUE (opens.valid());

    Simulator device (data.device (2));
    // The first two audio commands are refused; the third try succeeds.
    device.addFault (Fault::wrongCode (cmd::audioData, 0x2001).repeated (2));

    SynchronizationThread worker;
    const auto [progress, status] = run (worker);
    EXPECT_EQ (progress, 100);
    EXPECT_EQ (status, "Complete");
    // The sample is opened once for each of the three tries.
    EXPECT_EQ (opens.opens(), 3);

    const auto tracks = device.tracks();
    ASSERT_EQ (tracks.size(), 60u);
    EXPECT_EQ (tracks[0].id, 0);
    // 3000 frames at 44100 Hz: 146,460,000 / 44100 = 3321 frames.
    EXPECT_EQ (tracks[0].frameCount, expectedFrames (3000, 44100.0));
    EXPECT_TRUE (tracks[0].crcMatches());
    // Only the audio was retried; there is one track record per track.
    EXPECT_EQ (device.commandCount (cmd::trackData), 60u);
}

TEST_F (Synchronization, AudioThatTimesOutThreeTimesEndsTheRunAtItsScene)
{
    const auto sample = makeSample ("pad2.wav", 44100.0, 1000, 1);
    // Scene 6's pad 2 is track 20, the only sample. So every audio command belongs to it, and the
    // status names scene 7 (index 6 plus one).
    configuration->scenes[6].channelPad2 = channelFor (sample.file, "Pad two");
    OpenCounter opens (sample.file);

    Simulator device (data.device (1));
    // Three unanswered audio commands: every try times out. In these tests an unanswered command
    // gives -6 in the status and a refused code gives -7.
    device.addFault (Fault::noReply (cmd::audioData).repeated (3));

    SynchronizationThread worker;
    const auto [progress, status] = run (worker);
    EXPECT_EQ (progress, -1);
    EXPECT_EQ (status, "Error pushing audio data (Pad 2) for scene 7. (Error: -6)");
    EXPECT_EQ (opens.opens(), 3);

    // Nothing after the third attempt: scenes 8 to 20 are not sent.
    EXPECT_EQ (device.sceneCount(), 6u);
    // Tracks 0 to 19 and scenes 1 to 6 arrived; track 20's record never follows, because a track's
    // audio goes first.
    EXPECT_EQ (device.trackCount(), 20u);
    EXPECT_EQ (device.commandCount (cmd::audioData), 3u);
    EXPECT_EQ (device.commands().back(), cmd::audioData);
}

TEST_F (Synchronization, EachFailureEndsTheRunWithItsOwnText)
{
    struct Case
    {
        const char* what;
        Fault fault;
        const char* status;
        uint16_t lastCommand;
        size_t scenesSent;
    };
    // Case 2: with audio only in scene 1's sensor, scene 1 sends records 1 to 3, so the 5th is
    // scene 2's pad 1, refused on all three tries. Case 3 refuses only the 4th scene record and
    // the run still ends, so a scene record gets no second try.
    const Case cases[] = {
        { "IR sensor audio of scene 1", Fault::wrongCode (cmd::audioData, 0x5001).repeated (3),
          "Error pushing audio data (IR Sensor) for scene 1. (Error: -7)", cmd::audioData, 0 },
        { "Pad 1 track record of scene 2", Fault::wrongCode (cmd::trackData, 0x2001).onNth (5).repeated (3),
          "Error pushing track data (Pad 1) for scene 2. (Error: -7)", cmd::trackData, 1 },
        { "scene record of scene 4", Fault::wrongCode (cmd::sceneData, 0x2001).onNth (4),
          "Error pushing scene data for scene 4. (Error: -7)", cmd::sceneData, 4 },
    };
    const auto sample = makeSample ("sensor.wav", 44100.0, 100, 1);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case gets a new simulator and worker, so faults and command counts do not carry
        // over.
        configuration->scenes[0].channelSensor = channelFor (sample.file, "Sensor");
        Simulator device (data.device (4));
        device.addFault (c.fault);

        SynchronizationThread worker;
        const auto [progress, status] = run (worker);
        EXPECT_EQ (progress, -1);
        EXPECT_EQ (status, c.status);
        EXPECT_FALSE (worker.isRunning());
        const auto commands = device.commands();
        ASSERT_FALSE (commands.empty());
        EXPECT_EQ (commands.back(), c.lastCommand);
        // sceneCount includes a refused scene record, which is why case 3 expects 4.
        EXPECT_EQ (device.sceneCount(), c.scenesSent);
    }
}

TEST_F (Synchronization, TrackRecordThatFailsTwiceIsSentAgain)
{
    Simulator device (data.device (1));
    // The 2nd track record and its first retry are refused; the third try is accepted.
    device.addFault (Fault::wrongCode (cmd::trackData, 0x2001).onNth (2).repeated (2));

    SynchronizationThread worker;
    const auto [progress, status] = run (worker);
    EXPECT_EQ (progress, 100);
    EXPECT_EQ (status, "Complete");
    // 62 is 60 records plus the two refused tries.
    EXPECT_EQ (device.commandCount (cmd::trackData), 62u);
    EXPECT_EQ (device.sceneCount(), 20u);
}

TEST_F (Synchronization, ALateReplyIsNeverTakenForTheAnswerToALaterRecord)
{
    // The device answers the first try of a track record with a refusal 1.5 s late, when
    // the worker has given up on it and sent it again; the device answers the next record
    // right behind it. Empty slots send no audio, so record follows record.
    const auto lateRefusal = [] (int nth) { return Fault::wrongCode (cmd::trackData, 0x2001).after (1500ms).onNth (nth); };
    struct Case
    {
        const char* what;
        std::vector<Fault> faults;
        int progress;
        const char* status;
        size_t trackRecords;
        size_t scenesSent;
    };
    // Case 1: track 0 ends with an IR Sensor error after three records, so neither of its first
    // two tries counted as accepted. Case 2: the third record, scene 1's pad 2, takes tries 3 to
    // 5, then the refused scene record ends the run. Case 3: 62 is 60 records plus two extra tries
    // of track 0.
    const Case cases[] = {
        { "the last try of the track is refused", { lateRefusal (1), Fault::wrongCode (cmd::trackData, 0x2001).onNth (3) },
          -1, "Error pushing track data (IR Sensor) for scene 1. (Error: -7)", 3, 0 },
        { "the scene record after the tries is refused", { lateRefusal (3), Fault::wrongCode (cmd::sceneData, 0x2001) },
          -1, "Error pushing scene data for scene 1. (Error: -7)", 5, 1 },
        { "the later tries are accepted", { lateRefusal (1) }, 100, "Complete", 62, 20 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Simulator device (data.device (2));
        for (const auto& fault : c.faults)
            device.addFault (fault);

        SynchronizationThread worker;
        const auto [progress, status] = run (worker);
        EXPECT_EQ (progress, c.progress);
        EXPECT_EQ (status, c.status);
        EXPECT_EQ (device.commandCount (cmd::trackData), c.trackRecords);
        EXPECT_EQ (device.sceneCount(), c.scenesSent);
    }
}

TEST_F (Synchronization, WithoutADeviceInApplicationModeNothingIsSent)
{
    {
        // No simulator at all.
        SynchronizationThread worker;
        EXPECT_EQ (run (worker), std::make_pair (-1, std::string ("No devices connected.")));
    }
    {
        Simulator bootloader (data.device (2, devicesim::Mode::bootloader));
        SynchronizationThread worker;
        EXPECT_EQ (run (worker), std::make_pair (-1, std::string ("No devices connected.")));
        // A device in bootloader mode is probed and then left alone.
        EXPECT_EQ (bootloader.commands(), std::vector<uint16_t> { cmd::probe });
    }
}

TEST_F (Synchronization, WithoutAConfigurationNoPortIsTouched)
{
    Simulator device (data.device (1));
    SynchronizationThread worker;
    // start succeeds without setConfiguration; the run then fails before any command reaches the
    // device.
    EXPECT_TRUE (worker.start());
    ASSERT_TRUE (waitUntilFinished (worker));
    EXPECT_EQ (worker.getProgress(), -1);
    EXPECT_EQ (worker.getStatus(), "Invalid configuration.");
    EXPECT_TRUE (device.commands().empty());
}

TEST_F (Synchronization, TheFirstPortThatAnswersInApplicationModeIsUsed)
{
    auto silentOptions = data.device (1);
    // This simulator ignores the probe, so the worker must move on to the next device.
    silentOptions.answerProbe = false;
    Simulator silent (silentOptions);
    Simulator first (data.device (3));
    Simulator second (data.device (5));

    SynchronizationThread worker;
    EXPECT_EQ (run (worker).first, 100);
    EXPECT_EQ (silent.commands(), std::vector<uint16_t> { cmd::probe });
    EXPECT_EQ (first.sceneCount(), 20u);
    // The second answering device never gets even a probe: the search stops at the first device
    // that answers.
    EXPECT_TRUE (second.commands().empty());
}

TEST_F (Synchronization, AWorkerMakesOneRun)
{
    Simulator device (data.device (1));
    // The first scene record goes unanswered, and the run ends on it, since a scene record is not
    // retried.
    device.addFault (Fault::noReply (cmd::sceneData)); // holds the run for a second

    SynchronizationThread worker;
    // The state before start: 0 and Not started., the pair the first test's progress check allows.
    EXPECT_EQ (worker.getProgress(), 0);
    EXPECT_EQ (worker.getStatus(), "Not started.");
    EXPECT_FALSE (worker.isRunning());

    worker.setConfiguration (configuration);
    ASSERT_TRUE (worker.start());
    ASSERT_TRUE (waitFor ([&device] { return device.commandCount (cmd::sceneData) == 1; }));
    // A second start is refused while the run is going, and again after it has ended.
    EXPECT_FALSE (worker.start());
    EXPECT_TRUE (worker.isRunning());

    ASSERT_TRUE (waitUntilFinished (worker));
    EXPECT_EQ (worker.getStatus(), "Error pushing scene data for scene 1. (Error: -6)");
    EXPECT_FALSE (worker.start());
    EXPECT_EQ (worker.getProgress(), -1);
    EXPECT_EQ (device.sceneCount(), 1u);
}

TEST_F (Synchronization, DestroyingTheWorkerWaitsForTheRun)
{
    Simulator device (data.device (1));
    // The second scene record goes unanswered, so the run is still waiting on it when the worker
    // goes out of scope.
    device.addFault (Fault::noReply (cmd::sceneData).onNth (2));
    {
        SynchronizationThread worker;
        worker.setConfiguration (configuration);
        ASSERT_TRUE (worker.start());
        ASSERT_TRUE (waitFor ([&device] { return device.commandCount (cmd::sceneData) == 2; }));
    }
    // The run ended inside the destructor: the failed scene record was the last thing sent.
    EXPECT_EQ (device.commands().back(), cmd::sceneData);
    // Both scene records were received, the second one unanswered, and nothing followed.
    EXPECT_EQ (device.sceneCount(), 2u);
}

TEST_F (Synchronization, StreamedTracksArriveAsTheWholeBufferConversionWouldSendThem)
{
    // Sixty samples: each rate with every length, one to three channels.
    const double rates[] = { 8000.0, 22050.0, 44100.0, 48820.0, 96000.0 };
    const int block = SampleStream::blockFrames;
    // Lengths around the stream's block size: empty, one frame, exactly one block, and three
    // blocks plus 123 frames.
    const int lengths[] = { 0, 1, 1000, block, 4096, 3 * block + 123 };
    std::vector<juce::File> files;
    for (int i = 0; i < 60; ++i)
    {
        const double rate = rates[i % 5];
        const int length = lengths[(i / 5) % 6];
        // For example, sample 7 is 44100 Hz, length lengths[1] = 1 frame, and 1 + (1 + 7) % 3 = 3
        // channels.
        const int numChannels = 1 + (i / 5 + i) % 3;
        std::vector<std::vector<float>> channels;
        for (int c = 0; c < numChannels; ++c)
            channels.push_back (testing_support::sine (length, rate, 90.0 + 17.0 * i + 400.0 * c, 0.7f));
        files.push_back (juce::File (data.files().string()).getChildFile ("sample" + std::to_string (i) + ".wav"));
        testing_support::writeWav (files.back(), rate, channels);
        // Frequencies of 90 + 17·i Hz plus 400 Hz per channel, and volumes from 40 to 99, so no
        // two tracks are alike.
        slotOfTrack ((size_t) i) = channelFor (files.back(), "Sample", 40.0f + (float) i);
    }

    const auto tracks = synchronisedTracks();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    ASSERT_EQ (tracks.size(), 60u);
    for (size_t i = 0; i < 60; ++i)
    {
        SCOPED_TRACE (files[i].getFileName());
        std::vector<float> left, right;
        // The reference reads the same channel whole; the streamed track must match it value for
        // value, including frame count and checksum.
        reference::readWholeSample (formats, slotOfTrack (i), left, right);

        const auto& track = tracks[i];
        EXPECT_EQ (track.frameCount, left.size());
        EXPECT_EQ (track.announcedCrc, reference::checksumOf (left, right));
        EXPECT_TRUE (track.crcMatches());
        EXPECT_TRUE (track.paddingIsZero);
        EXPECT_EQ (track.chunkPositions.size(), (left.size() + 2047) / 2048);
        EXPECT_EQ (track.left, left);
        EXPECT_EQ (track.right, right);
    }
}

TEST_F (Synchronization, TheNextTrackIsReadWhileTheCurrentOneIsSent)
{
    // 5000 frames at 48820 Hz stay 5000, which need three chunks of 2048.
    const auto current = makeSample ("current.wav", 48820.0, 5000, 2); // three chunks
    const auto next = makeSample ("next.wav", 44100.0, 1000, 1);
    configuration->scenes[0].channelSensor = channelFor (current.file, "Current");
    configuration->scenes[0].channelPad1 = channelFor (next.file, "Next");
    OpenCounter opens (next.file);
    ASSERT_TRUE (opens.valid());

    // The third chunk of the first track, and every chunk after it, go unanswered: the run
    // ends with the first track and never sends the second.
    Simulator device (data.device (1));
    // The third audio command and the two after it go unanswered, so the first track fails on its
    // third try.
    device.addFault (Fault::noReply (cmd::audioData).onNth (3).repeated (3));

    SynchronizationThread worker;
    const auto [progress, status] = run (worker);
    EXPECT_EQ (status, "Error pushing audio data (IR Sensor) for scene 1. (Error: -6)");
    // No track record arrived, not even the first track's.
    EXPECT_EQ (device.trackCount(), 0u);
    // The next sample is opened even though its track is never sent, so reading it started while
    // the first track was being sent.
    EXPECT_GE (opens.opens(), 1) << "the second track's sample was being read while the first was sent";
}

TEST_F (Synchronization, SamplesWhoseNamesAreNotUtf8AreReadAndSentFromTheirOwnBytes)
{
    // Each name of the table on a sample of its own, and a copy under a plain name as the
    // reference of what the track must be.
    const auto& names = testing_support::foreignFileNames();
    std::vector<Channel> references;
    for (size_t i = 0; i < names.size(); ++i)
    {
        // Rates, lengths and channel counts vary with the index: 44100 − 1000·i Hz, 3000 + 200·i
        // frames, and one or two channels.
        const auto plain = makeSample ("plain" + std::to_string (i) + ".wav", 44100.0 - 1000.0 * (double) i,
                                       3000 + 200 * (int) i, 1 + (int) i % 2);
        const auto copy = data.files() / ("reference" + std::to_string (i) + ".wav");
        // The copy keeps a plain name and the same content, so reading it gives what the renamed
        // file must yield.
        std::filesystem::copy_file (plain.file.getFullPathName().toStdString(), copy);
        // The original is renamed to the table's name, and the channel points to it at that path.
        const auto raw = testing_support::renamedTo (plain.file.getFullPathName().toStdString(), names[i].name);

        Channel channel;
        channel.filePath = raw.string();
        channel.name = "Sample";
        channel.volume = 60.0f + (float) i;
        auto reference = channel;
        reference.filePath = copy.string();
        references.push_back (reference);
        slotOfTrack (i) = channel;
    }

    const auto tracks = synchronisedTracks();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    ASSERT_EQ (tracks.size(), 60u);
    for (size_t i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE (names[i].what);
        std::vector<float> left, right;
        reference::readWholeSample (formats, references[i], left, right);
        // Keeps an empty reference from passing the comparisons below without testing anything.
        ASSERT_FALSE (left.empty());
        EXPECT_EQ (tracks[i].frameCount, left.size());
        EXPECT_TRUE (tracks[i].crcMatches());
        EXPECT_EQ (tracks[i].left, left);
        EXPECT_EQ (tracks[i].right, right);
    }
}

// A sample that cannot be read whole ends the run with a text naming its slot and scene: it
// is not sent padded with silence, and the run never says "Complete".
TEST_F (Synchronization, ASampleThatCannotBeReadWholeEndsTheRunNamingItsSlotAndScene)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto before = makeSample ("before.wav", 44100.0, 1000, 1);
    // Its 529,244 bytes put offsets of 250000 and 300000 inside the audio.
    const auto whole = makeSample ("whole.wav", 44100.0, 3 * 44100, 2); // 529,244 bytes

    using File = testing_support::FaultyFileSystem::File;
    struct Case
    {
        const char* what;
        File file;
        std::chrono::milliseconds limit;
    };
    const std::chrono::milliseconds limit = 2s;
    // Each case serves its own copy of whole.wav. Only the last case is expected to end on the
    // wait limit; the others allow an hour, so only the fault can end them.
    const Case cases[] = {
        { "EIO in its audio", { {}, 300000, std::nullopt, std::nullopt }, 1h },
        { "EIO in its header", { {}, 0, std::nullopt, std::nullopt }, 1h },
        { "cut short while the run streams it", { {}, std::nullopt, std::nullopt, { { 300000, 250000 } } }, 1h },
        { "held beyond the limit", { {}, std::nullopt, 300000, std::nullopt }, limit },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        auto file = c.file;
        file.backing = data.files() / ("backing" + std::to_string (i) + ".wav");
        std::filesystem::copy_file (whole.file.getFullPathName().toStdString(), file.backing);
        const auto name = "sample" + std::to_string (i) + ".wav";
        const auto served = fileSystem.add (name, file);

        // Scene 2's sensor (track 6) is a good sample and its pad 1 (track 7) the broken one.
        configuration->scenes[2].channelSensor = channelFor (before.file, "Before");
        configuration->scenes[2].channelPad1 = channelFor (juce::File (served.string()), "Broken");
        Simulator device (data.device (2));
        SynchronizationThread worker;
        worker.setConfiguration (configuration);
        worker.setFileWaitLimit (c.limit);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE (worker.start());
        // Only the held case waits until the mount is actually holding a read, so held marks when
        // the stall began.
        if (c.file.holdFrom.has_value())
        {
            ASSERT_TRUE (fileSystem.waitUntilHeld (name));
        }
        const auto held = std::chrono::steady_clock::now();
        ASSERT_TRUE (waitUntilFinished (worker));
        const auto end = std::chrono::steady_clock::now();

        EXPECT_EQ (worker.getProgress(), -1);
        EXPECT_EQ (worker.getStatus(), "Error reading audio data (Pad 1) for scene 3.");
        // Everything before the sample arrived; nothing of it but audio, nothing after it.
        const auto tracks = device.tracks();
        // Tracks 0 to 6 arrived; track 7's record and everything after it were not sent.
        ASSERT_EQ (tracks.size(), 7u);
        EXPECT_EQ (tracks[6].name, "Before");
        EXPECT_EQ (tracks[6].frameCount, expectedFrames (before.length, before.rate));
        EXPECT_TRUE (tracks[6].crcMatches());
        // Scenes 1 and 2 were sent; scene 3's record never was.
        EXPECT_EQ (device.sceneCount(), 2u);
        EXPECT_EQ (device.commandCount (cmd::trackData), 7u);
        if (c.limit == limit)
        {
            // The limit given, not a shorter one, nor a wait for ever (the fault's scale:
            // twice the limit, and room for a loaded machine).
            EXPECT_GE (end - start, limit);
            EXPECT_LT (end - held, 2 * limit + 20s);
        }
        // Lets the held read go before the next case runs.
        fileSystem.release (name);
    }
}

// A retry reads its sample anew while the next one is held by a mount that stopped
// answering: the retry waits no longer than the limit on it, and the run ends.
TEST_F (Synchronization, ARetryDoesNotWaitForEverOnASampleHeldFurtherOn)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto first = makeSample ("first.wav", 44100.0, 1000, 1);
    const auto next = makeSample ("next.wav", 44100.0, 1000, 1);
    // The mount serves next.wav as held.wav and holds reads of it from its first byte.
    const auto held = fileSystem.add ("held.wav", { next.file.getFullPathName().toStdString(), std::nullopt, 0, std::nullopt });
    configuration->scenes[0].channelSensor = channelFor (first.file, "First");
    configuration->scenes[0].channelPad1 = channelFor (juce::File (held.string()), "Held");

    // The first track's audio goes unanswered twice: the second slot's sample is held by then.
    Simulator device (data.device (1));
    // The third audio try is answered, as the count of 3 below shows; the run then fails on the
    // held sample.
    device.addFault (Fault::noReply (cmd::audioData).repeated (2));

    SynchronizationThread worker;
    // Waiting on a sample file may take at most one second.
    worker.setFileWaitLimit (1s);
    const auto [progress, status] = run (worker);
    EXPECT_EQ (progress, -1);
    EXPECT_EQ (status, "Error reading audio data (Pad 1) for scene 1.");
    EXPECT_EQ (device.commandCount (cmd::audioData), 3u);
    const auto tracks = device.tracks();
    ASSERT_EQ (tracks.size(), 1u);
    EXPECT_EQ (tracks[0].frameCount, expectedFrames (first.length, first.rate));
    EXPECT_TRUE (tracks[0].crcMatches());
}
