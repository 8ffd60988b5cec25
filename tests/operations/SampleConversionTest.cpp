#include "operations/SampleConversion.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using testing_support::TemporaryFolder;
using testing_support::writeWav;

namespace
{
std::vector<float> ramp (int length, int step)
{
    std::vector<float> samples ((size_t) length);
    for (int i = 0; i < length; ++i)
        samples[(size_t) i] = (float) (((i * step) % 60000) - 30000) / 32768.0f;
    return samples;
}

class SampleConversion : public ::testing::Test
{
protected:
    SampleConversion() { formats.registerBasicFormats(); }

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
        readChannelAudio (formats, channel, left, right);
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
    const auto stored = testing_support::readChannels (file);
    ASSERT_EQ (stored.size(), 2u);
    const auto& first = stored[0];
    const auto& other = stored[1];

    convert (channelFor (file));
    EXPECT_EQ (left, first);
    EXPECT_EQ (right, other);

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
    ASSERT_EQ (unity.size(), 4882u);

    const float volumes[] = { 0.0f, 150.0f, 33.0f, 200.0f };
    for (const float volume : volumes)
    {
        convert (channelFor (file, volume));
        const float factor = volume / 100.0f;
        ASSERT_EQ (left.size(), unity.size());
        for (size_t i = 0; i < unity.size(); ++i)
            ASSERT_EQ (left[i], factor * unity[i]) << "volume " << volume << " at " << i;
    }

    // Volume 200 takes the 0.9 sine well past full scale and leaves it there.
    const auto peak = std::abs (*std::max_element (left.begin(), left.end(),
                                                    [] (float a, float b) { return std::abs (a) < std::abs (b); }));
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
    EXPECT_EQ (*std::max_element (right.begin(), right.end()), 0.0f);
    EXPECT_EQ (*std::min_element (right.begin(), right.end()), 0.0f);
}

TEST_F (SampleConversion, ChannelsBeyondTheSecondAreLeftOut)
{
    const auto file = folder.file().getChildFile ("three.wav");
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
    for (size_t i = 10; i < left.size() - 10; ++i)
    {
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

    convert (std::nullopt);
    EXPECT_TRUE (left.empty() && right.empty());

    convert (Channel {});
    EXPECT_TRUE (left.empty() && right.empty());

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
    convertToDeviceFormat (source, 0.0, 100.0f, left, right);
    EXPECT_TRUE (left.empty() && right.empty());
}
