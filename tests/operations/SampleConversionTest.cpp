/*
 * Checks how a sample file becomes the device's two float tracks at 48,820 frames per second,
 * scaled by the channel's volume, through streamWholeTrack, SampleStream and TrackPreparation.
 * Each test writes audio with writeWav or the damaged_samples helpers into a temporary folder,
 * converts it and compares lengths or samples, often against reference::readWholeSample or
 * convertToDeviceFormat, the whole-buffer conversion. A made-up audio format and a faulty file
 * system supply allocation failures, failing or held reads and files cut short. They separate a
 * sample that is simply unreadable, which gives an empty track, from one whose reading failed part
 * way, which sets readFailed or ranOutOfMemory.
 */
#include "tests/operations/DamagedSamples.h"
#include "tests/operations/WholeBufferConversion.h"
#include "operations/SampleConversion.h"
#include "operations/TrackPreparation.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

using testing_support::TemporaryFolder;
using testing_support::writeWav;
using namespace std::chrono_literals;

namespace
{
// i × step modulo 60000, minus 30000, stays in -30000 to 29999, and over 32768 within (-1, 1); for
// step 7 at i = 5000, 35000 - 30000 = 5000 gives 0.1526. The ramp wraps, so neighbouring samples
// differ and a shift shows.
std::vector<float> ramp (int length, int step)
{
    std::vector<float> samples ((size_t) length);
    for (int i = 0; i < length; ++i)
        samples[(size_t) i] = (float) (((i * step) % 60000) - 30000) / 32768.0f;
    return samples;
}

// Audio made up on the spot: a constant level on every channel. After a given number of
// reads every further read throws std::bad_alloc, as the framework's buffers do when an
// allocation fails (-1: never).
class SyntheticReader : public juce::AudioFormatReader
{
public:
    // remaining counts reads left before failing; -1 never reaches 0 because it is only
    // decremented while positive.
    SyntheticReader (juce::InputStream* stream, double rate, juce::int64 length, int readsBeforeFailing)
        : juce::AudioFormatReader (stream, "Synthetic"), remaining (readsBeforeFailing)
    {
        sampleRate = rate;
        bitsPerSample = 16;
        numChannels = 2;
        lengthInSamples = length;
    }

    bool readSamples (int* const* destChannels, int numDestChannels, int offset, juce::int64, int numSamples) override
    {
        // Throws before any buffer is touched, so the failing read delivers nothing.
        if (remaining == 0)
            throw std::bad_alloc();
        if (remaining > 0)
            --remaining;
        for (int c = 0; c < numDestChannels; ++c)
            if (destChannels[c] != nullptr)
                std::fill_n (destChannels[c] + offset, numSamples, 1 << 28);
        return true;
    }

private:
    int remaining;
};

// Files named *.boom open as ten seconds of synthetic audio at 44.1 kHz.
class SyntheticFormat : public juce::AudioFormat
{
public:
    // Every reader this format makes gets the same failure count.
    explicit SyntheticFormat (int readsBeforeFailing) : juce::AudioFormat ("Synthetic", ".boom"), reads (readsBeforeFailing) {}

    juce::Array<int> getPossibleSampleRates() override { return { 44100 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool) override
    {
        // Ten seconds: 10 × 44100 = 441,000 frames, whatever the file holds.
        return new SyntheticReader (stream, 44100.0, 10 * 44100, reads);
    }

    using juce::AudioFormat::createWriterFor;
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        // No writer: the tests only read this format.
        return nullptr;
    }

private:
    const int reads;
};

class SampleConversion : public ::testing::Test
{
protected:
    SampleConversion() { formats.registerBasicFormats(); }

    // Only path and volume are set; volume 100 leaves samples unchanged, as the at-device-rate
    // test shows.
    std::optional<Channel> channelFor (const juce::File& file, float volume = 100.0f)
    {
        Channel channel;
        channel.filePath = file.getFullPathName().toStdString();
        channel.volume = volume;
        return channel;
    }

    void convert (const std::optional<Channel>& channel)
    {
        left.assign (3, 1.0f); // must be replaced, not appended to
        right.assign (3, 1.0f);
        // Both sides are replaced with the whole converted track; an unreadable channel leaves
        // them empty.
        streamWholeTrack (formats, channel, left, right);
    }

    TemporaryFolder folder;
    juce::AudioFormatManager formats;
    std::vector<float> left, right;
};
} // namespace

TEST_F (SampleConversion, OutputLengthIsTheTruncatedLengthAtTheDeviceRate)
{
    struct Case
    {
        double rate;
        int length;
        size_t expected;
    };
    // Expected length is length × 48820 / rate, truncated: 1000 frames at 48,820 Hz stay 1000,
    // 96000 frames at 96 kHz halve to 48820, and one frame at 44.1 kHz gives 1.107, so 1.
    const Case cases[] = {
        { 44100.0, 44100, 48820 }, // one second
        { 44100.0, 100, 110 },     // 110.70 truncated
        { 48820.0, 1000, 1000 },
        { 96000.0, 96000, 48820 },
        { 8000.0, 7, 42 },         // 42.7 truncated
        { 44100.0, 1, 1 },
    };
    for (const auto& c : cases)
    {
        const auto file = folder.file().getChildFile ("sample.wav");
        writeWav (file, c.rate, { std::vector<float> ((size_t) c.length, 0.25f) });
        convert (channelFor (file));
        EXPECT_EQ (left.size(), c.expected) << c.rate << " Hz, " << c.length << " frames";
        EXPECT_EQ (right.size(), c.expected) << c.rate << " Hz, " << c.length << " frames";
    }
}

TEST_F (SampleConversion, AtTheDeviceRateSamplesPassUnchangedApartFromTheVolume)
{
    const auto file = folder.file().getChildFile ("native.wav");
    writeWav (file, 48820.0, { ramp (5000, 7), ramp (5000, 13) });
    // Compared against what the file holds after writing, not against ramp, so rounding to the
    // file's bit depth is not counted as a change.
    const auto stored = testing_support::readChannels (file);
    ASSERT_EQ (stored.size(), 2u);
    const auto& first = stored[0];
    const auto& other = stored[1];

    convert (channelFor (file));
    EXPECT_EQ (left, first);
    EXPECT_EQ (right, other);

    // Volume 50 is a factor of 0.5, and halving a float is exact, so equality must hold sample by
    // sample.
    convert (channelFor (file, 50.0f));
    ASSERT_EQ (left.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
    {
        ASSERT_EQ (left[i], 0.5f * first[i]) << i;
        ASSERT_EQ (right[i], 0.5f * other[i]) << i;
    }
}

TEST_F (SampleConversion, VolumeScalesEverySampleExactlyInSinglePrecisionWithoutClipping)
{
    const auto file = folder.file().getChildFile ("loud.wav");
    writeWav (file, 44100.0, { testing_support::sine (4410, 44100.0, 440.0, 0.9f) });

    convert (channelFor (file, 100.0f));
    const auto unity = left;
    // 4410 × 48820 / 44100 = 4882 frames.
    ASSERT_EQ (unity.size(), 4882u);

    // Silence, above unity, below unity, and 200, which takes the sine past full scale.
    const float volumes[] = { 0.0f, 150.0f, 33.0f, 200.0f };
    for (const float volume : volumes)
    {
        convert (channelFor (file, volume));
        // The expected value is formed the same way, factor first, then one float multiply, so the
        // comparison can be exact.
        const float factor = volume / 100.0f;
        ASSERT_EQ (left.size(), unity.size());
        for (size_t i = 0; i < unity.size(); ++i)
            ASSERT_EQ (left[i], factor * unity[i]) << "volume " << volume << " at " << i;
    }

    // Volume 200 takes the 0.9 sine well past full scale and leaves it there.
    const auto peak = std::abs (*std::max_element (left.begin(), left.end(),
                                                    [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    // 0.9 × 2 would peak at 1.8; anything above 1.7 shows the samples were not clipped at 1.0.
    EXPECT_GT (peak, 1.7f);
}

TEST_F (SampleConversion, MonoGivesEqualSidesAndStereoKeepsItsSides)
{
    const auto mono = folder.file().getChildFile ("mono.wav");
    writeWav (mono, 44100.0, { testing_support::sine (2000, 44100.0, 300.0) });
    convert (channelFor (mono));
    ASSERT_FALSE (left.empty());
    EXPECT_EQ (left, right);

    const auto stereo = folder.file().getChildFile ("stereo.wav");
    writeWav (stereo, 44100.0, { testing_support::sine (2000, 44100.0, 300.0, 0.5f),
                                 std::vector<float> (2000, 0.0f) });
    convert (channelFor (stereo));
    ASSERT_EQ (left.size(), right.size());
    EXPECT_GT (*std::max_element (left.begin(), left.end()), 0.45f);
    // Maximum and minimum both 0 mean nothing of the left side reached the silent right.
    EXPECT_EQ (*std::max_element (right.begin(), right.end()), 0.0f);
    EXPECT_EQ (*std::min_element (right.begin(), right.end()), 0.0f);
}

TEST_F (SampleConversion, ChannelsBeyondTheSecondAreLeftOut)
{
    const auto file = folder.file().getChildFile ("three.wav");
    // The third channel is a constant level, so any leak of it into either side would show.
    writeWav (file, 48820.0, { ramp (300, 3), ramp (300, 5), std::vector<float> (300, 0.75f) });
    const auto stored = testing_support::readChannels (file);
    ASSERT_EQ (stored.size(), 3u);
    convert (channelFor (file));
    EXPECT_EQ (left, stored[0]);
    EXPECT_EQ (right, stored[1]);
}

TEST_F (SampleConversion, ResampledAudioFollowsTheSourceAtTheDeviceRate)
{
    // A slow sine survives Lagrange interpolation closely; the interpolator lags by two
    // source samples. A wrong ratio or a channel mix-up shows as a large error.
    const double rate = 44100.0;
    const double frequency = 220.0;
    const auto file = folder.file().getChildFile ("slow.wav");
    writeWav (file, rate, { testing_support::sine (44100, rate, frequency, 0.5f) }, {}, 24);
    convert (channelFor (file));
    ASSERT_EQ (left.size(), 48820u);

    const double ratio = rate / 48820.0;
    double worst = 0.0;
    // Ten frames at each end are skipped, where the interpolator lacks samples before or after.
    for (size_t i = 10; i < left.size() - 10; ++i)
    {
        // Output frame i lies at source position i × 44100 / 48820, less the interpolator's
        // two-sample lag.
        const double position = (double) i * ratio - 2.0;
        const double expected = 0.5 * std::sin (2.0 * M_PI * frequency * position / rate);
        worst = std::max (worst, std::abs ((double) left[i] - expected));
    }
    EXPECT_LT (worst, 1.0e-4);
}

TEST_F (SampleConversion, MissingOrUnreadableSamplesGiveEmptyAudio)
{
    const auto garbage = folder.file().getChildFile ("garbage.wav");
    ASSERT_TRUE (garbage.replaceWithText ("this is not a RIFF file"));
    const auto folderNamedLikeASample = folder.file().getChildFile ("folder.wav");
    ASSERT_TRUE (folderNamedLikeASample.createDirectory());
    const auto empty = folder.file().getChildFile ("empty.wav");
    writeWav (empty, 44100.0, { std::vector<float>() });

    // No channel at all, then a channel without a path.
    convert (std::nullopt);
    EXPECT_TRUE (left.empty() && right.empty());

    convert (Channel {});
    EXPECT_TRUE (left.empty() && right.empty());

    // A deleted file, text under a .wav name, a directory, and a WAV with no frames.
    const juce::File cases[] = { folder.file().getChildFile ("deleted.wav"), garbage, folderNamedLikeASample, empty };
    for (const auto& file : cases)
    {
        convert (channelFor (file));
        EXPECT_TRUE (left.empty()) << file.getFileName();
        EXPECT_TRUE (right.empty()) << file.getFileName();
    }
}

TEST_F (SampleConversion, BufferConversionRefusesAZeroRate)
{
    juce::AudioBuffer<float> source (1, 100);
    source.clear();
    // A 0 Hz source gives nothing from the buffer conversion, and a stream over it reports 0
    // frames and reads 0.
    reference::convertToDeviceFormat (source, 0.0, 100.0f, left, right);
    EXPECT_TRUE (left.empty() && right.empty());

    SampleStream stream (std::make_unique<SyntheticReader> (nullptr, 0.0, 100, -1), 100.0f);
    EXPECT_EQ (stream.frameCount(), 0u);
    std::vector<float> sides (10, 1.0f);
    EXPECT_EQ (stream.read (sides.data(), sides.data(), sides.size()), 0u);
}

TEST_F (SampleConversion, HeadersClaimingMoreAudioThanTheFileHoldsAreReadAsFarAsTheFileGoes)
{
    using namespace damaged_samples;
    const int rate = 22050;
    const auto samples = stereoTones (rate / 4, rate);
    const auto realBytes = samples.size() * 2;
    struct Case
    {
        Container container;
        uint64_t claimedBytes;
        size_t trailingBytes; // a frame cut short at the end of the file
    };
    // Each header claims ten times the audio present; trailing bytes add part of a frame, which
    // must be dropped rather than read as one.
    const Case cases[] = {
        { Container::wav, 10 * realBytes, 0 },
        { Container::wav, 10 * realBytes, 3 },
        { Container::rf64, 10 * realBytes, 0 },
        { Container::aiff, 10 * realBytes, 1 },
        { Container::aiff, 10 * realBytes, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.container);
        SCOPED_TRACE (c.trailingBytes);
        const auto intact = folder.file().getChildFile (juce::String ("intact") + extension (c.container));
        ASSERT_TRUE (write (intact, pcmFile (c.container, 2, rate, samples)));
        convert (channelFor (intact));
        // The intact file's conversion is the expectation: the damaged copy must give exactly the
        // same frames.
        const auto expectedLeft = left;
        const auto expectedRight = right;
        // rate / 4 in ints is 5512 frames; 5512 × 48820 / 22050 = 12203.89, truncated to 12203.
        ASSERT_EQ (expectedLeft.size(), (size_t) (rate / 4) * 48820 / rate);

        auto bytes = pcmFile (c.container, 2, rate, samples, c.claimedBytes);
        bytes.insert (bytes.end(), c.trailingBytes, uint8_t { 0x7f });
        const auto damaged = folder.file().getChildFile (juce::String ("damaged") + extension (c.container));
        ASSERT_TRUE (write (damaged, bytes));
        convert (channelFor (damaged));
        EXPECT_EQ (left, expectedLeft);
        EXPECT_EQ (right, expectedRight);
    }

    // A header without any audio after it holds nothing to send.
    for (const auto container : { Container::wav, Container::rf64, Container::aiff })
    {
        const auto bare = folder.file().getChildFile (juce::String ("bare") + extension (container));
        // The header claims realBytes, but no audio follows it.
        ASSERT_TRUE (write (bare, pcmFile (container, 2, rate, {}, realBytes)));
        convert (channelFor (bare));
        EXPECT_TRUE (left.empty() && right.empty()) << (int) container;
    }
}

TEST_F (SampleConversion, ASampleThatRunsOutOfMemoryCountsAsUnreadable)
{
    const auto file = folder.file().getChildFile ("huge.boom");
    // The content does not matter; the .boom extension leads to SyntheticFormat.
    ASSERT_TRUE (file.replaceWithText ("anything"));

    // When it is opened, or part of the way through.
    for (const int readsBeforeFailing : { 0, 3 })
    {
        SCOPED_TRACE (readsBeforeFailing);
        auto manager = std::make_shared<juce::AudioFormatManager>();
        manager->registerBasicFormats();
        // The manager takes ownership of the format; false keeps it from becoming the default
        // format.
        manager->registerFormat (new SyntheticFormat (readsBeforeFailing), false);

        SampleStream stream (*manager, channelFor (file));
        std::vector<float> l (100000), r (100000);
        // The stream must catch the bad_alloc and stop returning frames; ranOutOfMemory records
        // why.
        EXPECT_NO_THROW (while (stream.read (l.data(), r.data(), l.size()) > 0) {});
        EXPECT_TRUE (stream.ranOutOfMemory());

        left.assign (3, 1.0f);
        // Even the frames read before the failure are dropped: both sides end empty.
        streamWholeTrack (*manager, channelFor (file), left, right);
        EXPECT_TRUE (left.empty() && right.empty());

        // While the tracks of a synchronisation are prepared: the one slot only.
        const auto intact = folder.file().getChildFile ("intact.wav");
        writeWav (intact, 44100.0, { ramp (5000, 3) });
        // Slot 0 is the failing sample and slot 1 an intact one; the failure must stay with slot
        // 0.
        TrackPreparation tracks (manager, { channelFor (file), channelFor (intact) });
        while (tracks.read (0, l.data(), r.data(), 2048) > 0)
        {
        }
        EXPECT_TRUE (tracks.ranOutOfMemory (0));
        size_t frames = 0;
        // got starts at 1 only to enter the loop; a read of 0 frames ends it.
        for (size_t got = 1; got > 0;)
            frames += got = tracks.read (1, l.data(), r.data(), 2048);
        // 5000 × 48820 / 44100 = 5535.1, truncated to 5535.
        EXPECT_EQ (frames, 5535u);
        EXPECT_FALSE (tracks.ranOutOfMemory (1));
    }
}

// A sample that cannot be read whole (a failing disk, a file cut short, a mount that stopped
// answering) ends its track as failed: not as the end of the sample, not padded with zeros.
TEST_F (SampleConversion, ASampleThatCannotBeReadWholeEndsItsTrackAsFailed)
{
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto intact = folder.file().getChildFile ("intact.wav");
    writeWav (intact, 44100.0, { ramp (3 * 44100, 3), ramp (3 * 44100, 5) }); // 529,244 bytes
    std::vector<float> expectedLeft, expectedRight;
    // Whatever is read before a failure must be a prefix of this reference conversion.
    reference::readWholeSample (formats, channelFor (intact), expectedLeft, expectedRight);
    ASSERT_EQ (expectedLeft.size(), 3u * 48820);

    using File = testing_support::FaultyFileSystem::File;
    struct Case
    {
        const char* what;
        std::optional<File> served; // else the real file, cut short once opened
        std::chrono::milliseconds limit;
    };
    // Each served file reads from its own copy of intact.wav.
    const auto backing = [this] (const char* name) {
        const auto copy = folder.path() / name;
        std::filesystem::copy_file (folder.path() / "intact.wav", copy);
        return copy;
    };
    // Offsets are bytes into the file: 0 lies in the header, and 300000 lies in the audio, a
    // little past the middle of the 529,244 bytes. The held cases alone rely on the 300 ms limit.
    const Case cases[] = {
        { "EIO in the header", File { backing ("a.wav"), 0, std::nullopt, std::nullopt }, 1h },
        { "EIO in the audio", File { backing ("b.wav"), 300000, std::nullopt, std::nullopt }, 1h },
        { "held in the audio beyond the limit", File { backing ("c.wav"), std::nullopt, 300000, std::nullopt }, 300ms },
        { "held in the header beyond the limit", File { backing ("d.wav"), std::nullopt, 0, std::nullopt }, 300ms },
        { "cut short once opened", std::nullopt, 1h },
    };
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.what);
        const auto name = "sample" + std::to_string (i) + ".wav";
        auto file = folder.file().getChildFile (name);
        if (c.served.has_value())
            file = juce::File (fileSystem.add (name, *c.served).string());
        else
            ASSERT_TRUE (intact.copyFileTo (file));

        // The wait limit goes to the stream; in the cut-short case the file is shortened only
        // after the stream has opened it.
        SampleStream stream (formats, channelFor (file), platform::FileWaits (c.limit));
        if (! c.served.has_value())
            std::filesystem::resize_file (file.getFullPathName().toStdString(), 200000);
        std::vector<float> l (2048), r (2048);
        std::vector<float> gotLeft, gotRight;
        while (const auto got = stream.read (l.data(), r.data(), l.size()))
        {
            gotLeft.insert (gotLeft.end(), l.begin(), l.begin() + (std::ptrdiff_t) got);
            gotRight.insert (gotRight.end(), r.begin(), r.begin() + (std::ptrdiff_t) got);
        }
        // Reading ends with readFailed set, not as the end of a shorter sample, and not as an
        // out-of-memory.
        EXPECT_TRUE (stream.readFailed());
        EXPECT_FALSE (stream.ranOutOfMemory());
        // What came before the failure is the sample's own.
        ASSERT_LT (gotLeft.size(), expectedLeft.size());
        EXPECT_TRUE (std::equal (gotLeft.begin(), gotLeft.end(), expectedLeft.begin()));
        EXPECT_TRUE (std::equal (gotRight.begin(), gotRight.end(), expectedRight.begin()));
        // Lets any read still held on this file return before the next case.
        fileSystem.release (name);
    }

    // Unreadable is not failed: a file that is no sample is an empty track.
    const auto garbage = folder.file().getChildFile ("garbage.wav");
    ASSERT_TRUE (garbage.replaceWithText ("this is not a RIFF file"));
    // A missing file likewise counts as unreadable, not as failed.
    for (const auto& file : { garbage, folder.file().getChildFile ("missing.wav") })
    {
        SampleStream stream (formats, channelFor (file));
        EXPECT_EQ (stream.frameCount(), 0u);
        EXPECT_FALSE (stream.readFailed()) << file.getFileName();
    }

    // While the tracks of a synchronisation are prepared: the one slot only.
    const auto failing = fileSystem.add ("failing.wav", { backing ("e.wav"), 300000, std::nullopt, std::nullopt });
    auto manager = std::make_shared<juce::AudioFormatManager>();
    manager->registerBasicFormats();
    TrackPreparation tracks (manager, { channelFor (juce::File (failing.string())), channelFor (intact) });
    std::vector<float> l (2048), r (2048);
    size_t frames = 0;
    for (size_t got = 1; got > 0;)
        frames += got = tracks.read (0, l.data(), r.data(), l.size());
    EXPECT_LT (frames, expectedLeft.size());
    EXPECT_TRUE (tracks.readFailed (0));
    frames = 0;
    for (size_t got = 1; got > 0;)
        frames += got = tracks.read (1, l.data(), r.data(), l.size());
    EXPECT_EQ (frames, expectedLeft.size());
    EXPECT_FALSE (tracks.readFailed (1));
}

TEST_F (SampleConversion, TracksDroppedWhileASampleIsHeldInAReadGoAtOnce)
{
    // A synchronisation that fails while the next track is being read from a mount that
    // stopped answering: dropping the tracks must not wait for that read, nor for the limit
    // of the waits, or the run (and its port) would not end.
    testing_support::FaultyFileSystem fileSystem;
    KOLVEX_REQUIRE_MOUNTED (fileSystem);
    const auto intact = folder.file().getChildFile ("intact.wav");
    writeWav (intact, 44100.0, { ramp (5000, 3) });
    // Reads of held.wav are held from its first byte.
    const auto held = fileSystem.add ("held.wav", { intact.getFullPathName().toStdString(), std::nullopt, 0, std::nullopt });

    auto manager = std::make_shared<juce::AudioFormatManager>();
    manager->registerBasicFormats();
    // A 24-hour limit, so only the drop itself can end the wait quickly.
    auto tracks = std::make_unique<TrackPreparation> (manager, std::vector { channelFor (intact), channelFor (juce::File (held.string())) },
                                                      platform::FileWaits (std::chrono::hours (24)));
    manager.reset(); // the tracks hold what they read with
    std::vector<float> l (100), r (100);
    // Only slot 0 is read; the test then waits until slot 1, held.wav, is held in a read.
    EXPECT_EQ (tracks->read (0, l.data(), r.data(), l.size()), l.size());
    ASSERT_TRUE (fileSystem.waitUntilHeld ("held.wav"));

    tracks.reset();
    // A zero timeout: held.wav must still be held right after the reset, so the reset returned
    // without waiting for the read.
    EXPECT_TRUE (fileSystem.waitUntilHeld ("held.wav", std::chrono::milliseconds (0)))
        << "dropping the tracks waited for the read";

    // Once the read returns, the call left behind ends by itself and lets the file go.
    fileSystem.release ("held.wav");
    EXPECT_TRUE (fileSystem.waitUntilClosed ("held.wav"));
}

TEST_F (SampleConversion, StreamedTracksEqualTheWholeBufferConversion)
{
    const double rates[] = { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 48820.0, 96000.0 };
    // Lengths around blockFrames put the track's end before, at and after a block boundary.
    const int block = SampleStream::blockFrames;
    // Nothing, one frame, less than a block, one block, many blocks; 4,096 frames at the
    // device's rate make two whole chunks.
    const int lengths[] = { 0, 1, 1000, block, 4096, 5 * block + 123 };
    // Reads of one frame, of odd sizes, of a chunk, of everything at once.
    const size_t readSizes[] = { 1, 700, 2048, 1u << 20 };

    for (const double rate : rates)
        for (const int numChannels : { 1, 2, 3 })
            for (const int length : lengths)
            {
                SCOPED_TRACE (testing::Message() << rate << " Hz, " << numChannels << " channels, " << length << " frames");
                std::vector<std::vector<float>> channels;
                for (int c = 0; c < numChannels; ++c)
                    channels.push_back (testing_support::sine (length, rate, 150.0 + 1234.5 * c, 0.8f - 0.2f * (float) c));
                const auto file = folder.file().getChildFile ("table.wav");
                writeWav (file, rate, channels, {}, 24);

                std::vector<float> expectedLeft, expectedRight;
                reference::readWholeSample (formats, channelFor (file, 70.0f), expectedLeft, expectedRight);
                // length divided by rate / 48820, truncated; 1000 frames at 8 kHz give 6102.5, so
                // 6102.
                ASSERT_EQ (expectedLeft.size(), (size_t) ((double) length / (rate / 48820.0)));
                for (const auto readSize : readSizes)
                {
                    SCOPED_TRACE (readSize);
                    // Every read size must give the whole-buffer result exactly, so block
                    // boundaries and partial reads leave no trace.
                    streamWholeTrack (formats, channelFor (file, 70.0f), left, right, readSize);
                    ASSERT_EQ (left, expectedLeft);
                    ASSERT_EQ (right, expectedRight);
                    EXPECT_EQ (reference::checksumOf (left, right), reference::checksumOf (expectedLeft, expectedRight));
                }
            }
}

TEST_F (SampleConversion, CompressedSamplesStreamAsTheyConvertWhole)
{
    const int rate = 44100;
    const std::vector<std::vector<float>> channels { testing_support::sine (3 * 8192 + 77, rate, 220.0, 0.6f),
                                                     testing_support::sine (3 * 8192 + 77, rate, 330.0, 0.4f) };
    // (The framework's FLAC reader shifts negative samples left, which the undefined
    // behaviour sanitizer stops at; Ogg Vorbis stands for the compressed formats.)
    for (const char* extension : { ".ogg" })
    {
        SCOPED_TRACE (extension);
        const auto file = folder.file().getChildFile (juce::String ("compressed") + extension);
        auto* format = formats.findFormatForFileExtension (extension);
        ASSERT_NE (format, nullptr);
        {
            file.deleteFile();
            auto stream = file.createOutputStream();
            ASSERT_NE (stream, nullptr);
            std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), rate, 2, 16, {}, 0));
            ASSERT_NE (writer, nullptr);
            // On success the writer owns the stream, so the unique_ptr gives it up; the closing
            // brace deletes the writer, which finishes the file before it is read.
            stream.release();
            const float* data[] = { channels[0].data(), channels[1].data() };
            ASSERT_TRUE (writer->writeFromFloatArrays (data, 2, (int) channels[0].size()));
        }

        std::vector<float> expectedLeft, expectedRight;
        reference::readWholeSample (formats, channelFor (file), expectedLeft, expectedRight);
        // 3 × 8192 + 77 frames at 44.1 kHz grow by 48820 / 44100, so more than three 8192-frame
        // spans come out.
        ASSERT_GT (expectedLeft.size(), 3u * 8192);
        // Streamed in 2048-frame reads, which must match the whole-file conversion exactly.
        streamWholeTrack (formats, channelFor (file), left, right, 2048);
        EXPECT_EQ (left, expectedLeft);
        EXPECT_EQ (right, expectedRight);
    }
}
