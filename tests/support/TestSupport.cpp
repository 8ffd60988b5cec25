#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace testing_support
{
TemporaryFolder::TemporaryFolder()
{
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;)
    {
        folder = base / ("kolvex-test-" + std::to_string (random()) + std::to_string (random()));
        if (std::filesystem::create_directory (folder))
            break;
    }
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all (folder, ignored);
}

void writeWav (const juce::File& file, double sampleRate,
               const std::vector<std::vector<float>>& channels,
               const juce::String& title, int bitsPerSample)
{
    ASSERT_FALSE (channels.empty());
    file.deleteFile();
    juce::WavAudioFormat format;
    juce::StringPairArray metadata;
    if (title.isNotEmpty())
        metadata.set ("INAM", title);

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk());
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) channels.size(),
                                bitsPerSample, metadata, 0));
    ASSERT_NE (writer, nullptr);
    stream.release(); // the writer owns the stream now

    const auto length = (int) channels.front().size();
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
    {
        ASSERT_EQ ((int) channel.size(), length);
        pointers.push_back (channel.data());
    }
    ASSERT_TRUE (writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), length));
}

std::vector<float> sine (int numSamples, double sampleRate, double frequency, float amplitude)
{
    std::vector<float> samples ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        samples[(size_t) i] = amplitude * (float) std::sin (2.0 * M_PI * frequency * i / sampleRate);
    return samples;
}
} // namespace testing_support
