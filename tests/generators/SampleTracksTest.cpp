// The starter pack as the build left it in the run folder, read back with JUCE's reader.
#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

namespace
{
juce::Array<juce::File> sampleTracks()
{
    return juce::File (KOLVEX_SAMPLE_TRACKS_DIR).findChildFiles (juce::File::findFiles, false, "*.wav");
}

float maxAbs (const juce::AudioBuffer<float>& buffer, int start, int length)
{
    float peak = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peak = std::max (peak, buffer.getMagnitude (c, start, length));
    return peak;
}
} // namespace

TEST (SampleTracks, BuildWroteThePack)
{
    EXPECT_GE (sampleTracks().size(), 6) << KOLVEX_SAMPLE_TRACKS_DIR;
}

TEST (SampleTracks, EveryFileIsACleanTitledOneShot)
{
    juce::WavAudioFormat wav;
    std::set<juce::String> titles;

    for (const auto& file : sampleTracks())
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr);

        EXPECT_EQ (reader->sampleRate, 44100.0);
        EXPECT_EQ (reader->bitsPerSample, 16u);
        EXPECT_TRUE (reader->numChannels == 1 || reader->numChannels == 2);

        const auto title = reader->metadataValues["INAM"];
        EXPECT_TRUE (title.isNotEmpty());
        EXPECT_TRUE (titles.insert (title).second) << "title used twice: " << title;

        const double seconds = (double) reader->lengthInSamples / reader->sampleRate;
        EXPECT_GE (seconds, 0.2);
        EXPECT_LE (seconds, 1.5);

        const int length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, length);
        ASSERT_TRUE (reader->read (&buffer, 0, length, 0, true, true));

        // Headroom: a full-scale sample means the synthesis clipped.
        const float peak = maxAbs (buffer, 0, length);
        EXPECT_GT (peak, 0.1f) << "nearly silent";
        EXPECT_LT (peak, 0.95f);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            double sum = 0.0;
            for (int i = 0; i < length; ++i)
                sum += buffer.getSample (c, i);
            // The generator's DC blocker leaves less than 0.0001; without it the kick keeps
            // about 0.0017.
            EXPECT_LT (std::abs (sum / length), 0.0005) << "DC offset on channel " << c;
        }

        // No click when the sound starts or is cut off at its end.
        const int twoMs = (int) (0.002 * reader->sampleRate);
        EXPECT_LT (maxAbs (buffer, 0, 1), 0.01f);
        EXPECT_LT (maxAbs (buffer, length - twoMs, twoMs), 0.01f);
    }
}
