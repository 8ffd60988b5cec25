/*
 * Builds the whole-at-once reference conversions that streamed tracks are checked against. A
 * sample file is read in one piece, each used channel is resampled to the device rate and scaled
 * by the channel's volume, and a zlib CRC can be taken over the result. streamWholeTrack runs
 * SampleStream to its end so a test can compare both outputs.
 */
#include "tests/operations/WholeBufferConversion.h"

#include "operations/SampleConversion.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace
{
void resampleChannel (const float* input, int numInput, double ratio, float* output, int numOutput)
{
    // At a ratio of exactly one the input is copied, not interpolated; numOutput then equals
    // numInput, since the caller derives it as length / 1.0.
    if (ratio == 1.0)
    {
        std::copy_n (input, std::min (numInput, numOutput), output);
        return;
    }

    // A new interpolator per call, so no history carries from one channel into the next.
    juce::Interpolators::Lagrange interpolator;
    interpolator.process (ratio, input, output, numOutput, numInput, 0);
}
} // namespace

namespace reference
{
void convertToDeviceFormat (const juce::AudioBuffer<float>& source, double sampleRate, float volumePercent,
                            std::vector<float>& left, std::vector<float>& right)
{
    left.clear();
    right.clear();

    const int numChannels = source.getNumChannels();
    const int length = source.getNumSamples();
    if (numChannels < 1 || ! (sampleRate > 0.0))
        return;

    // Example: a source at twice the device rate gives a ratio of 2.0, so 1001 input frames become
    // 500 output frames after truncation.
    const double ratio = sampleRate / deviceSampleRate;
    const double outputLength = (double) length / ratio;
    // Written negated so that infinity and NaN are turned away along with lengths too big for an
    // int.
    if (! (outputLength < (double) INT_MAX))
        return;
    const int numOutput = (int) outputLength;

    left.resize ((size_t) numOutput);
    right.resize ((size_t) numOutput);
    resampleChannel (source.getReadPointer (0), length, ratio, left.data(), numOutput);
    if (numChannels >= 2)
        resampleChannel (source.getReadPointer (1), length, ratio, right.data(), numOutput);
    if (numChannels > 2)
    {
        std::vector<float> unused ((size_t) numOutput);
        for (int channel = 2; channel < numChannels; ++channel)
            resampleChannel (source.getReadPointer (channel), length, ratio, unused.data(), numOutput);
    }

    const float factor = volumePercent / 100.0f;
    for (auto& sample : left)
        sample *= factor;
    if (numChannels >= 2)
    {
        for (auto& sample : right)
            sample *= factor;
    }
    else
    {
        // For a mono source the already scaled left side is copied, so both sides are equal.
        right = left;
    }
}

void readWholeSample (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                      std::vector<float>& left, std::vector<float>& right)
{
    left.clear();
    right.clear();
    if (! channel.has_value() || channel->filePath.empty())
        return;

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (channel->filePath.c_str()));
    if (! file.exists())
        return;
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return;

    const auto length = framesInFile (*reader);
    const auto numChannels = (int) reader->numChannels;
    if (length < 0 || length > INT_MAX || numChannels < 1)
        return;

    juce::AudioBuffer<float> source (numChannels, (int) length);
    reader->read (&source, 0, (int) length, 0, true, true);
    const double sampleRate = reader->sampleRate;
    // The rate is copied out first because the reader, and the file it holds open, is released
    // here, before the conversion.
    reader.reset();

    convertToDeviceFormat (source, sampleRate, channel->volume, left, right);
}

uint32_t checksumOf (const std::vector<float>& left, const std::vector<float>& right)
{
    // crc32 with a null buffer yields zlib's starting value; right must hold at least as many
    // samples as left, because only left bounds the loop.
    uLong crc = ::crc32 (0L, Z_NULL, 0);
    for (size_t i = 0; i < left.size(); ++i)
    {
        crc = ::crc32 (crc, reinterpret_cast<const Bytef*> (&left[i]), 4);
        crc = ::crc32 (crc, reinterpret_cast<const Bytef*> (&right[i]), 4);
    }
    return (uint32_t) crc;
}
} // namespace reference

void streamWholeTrack (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                       std::vector<float>& left, std::vector<float>& right, std::size_t readSize)
{
    SampleStream stream (formats, channel);
    // Both sides start at the stream's announced length and each read fills the next stretch,
    // never asking past the space left. Example: 4000 frames and readSize 1500 read 1500, 1500 and
    // 1000.
    left.assign (stream.frameCount(), 0.0f);
    right.assign (stream.frameCount(), 0.0f);
    std::size_t done = 0;
    while (done < left.size())
    {
        const auto got = stream.read (left.data() + done, right.data() + done, std::min (readSize, left.size() - done));
        // A read of zero ends the loop early; the sides are then cut to the frames actually
        // delivered.
        if (got == 0)
            break;
        done += got;
    }
    left.resize (done);
    right.resize (done);
    if (stream.ranOutOfMemory())
    {
        left.clear();
        right.clear();
    }
}
