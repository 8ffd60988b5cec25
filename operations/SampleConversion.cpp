#include "operations/SampleConversion.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace
{
bool isChunk (const char (&id)[4], const char* name)
{
    return std::memcmp (id, name, 4) == 0;
}

// Where the frames of a RIFF, RF64 or AIFF file begin, found the way the framework's readers
// walk the chunks; -1 when there is no sound data chunk.
juce::int64 soundDataStart (juce::InputStream& in)
{
    char form[4] {}, kind[4] {};
    if (! in.setPosition (0) || in.read (form, 4) != 4 || ! in.setPosition (8) || in.read (kind, 4) != 4)
        return -1;
    const bool riff = (isChunk (form, "RIFF") || isChunk (form, "RF64")) && isChunk (kind, "WAVE");
    const bool aiff = isChunk (form, "FORM") && (isChunk (kind, "AIFF") || isChunk (kind, "AIFC"));
    if (! riff && ! aiff)
        return -1;

    const auto total = in.getTotalLength();
    for (juce::int64 position = 12; position + 8 <= total;)
    {
        char id[4] {};
        if (! in.setPosition (position) || in.read (id, 4) != 4)
            return -1;
        const auto size = (juce::uint32) (riff ? in.readInt() : in.readIntBigEndian());
        if (riff && isChunk (id, "data"))
            return position + 8;
        if (aiff && isChunk (id, "SSND"))
            return position + 16 + (juce::uint32) in.readIntBigEndian(); // after offset and block size
        position += 8 + (juce::int64) size;
        position += position & 1; // chunks start at even offsets
    }
    return -1;
}

// The number of frames to read: a header may claim more than the file holds (a recording
// that was interrupted leaves its data size at 0xFFFFFFFF). The uncompressed formats hold
// their frames as they are, so the file's size bounds them; the framework would give
// silence for the rest.
juce::int64 framesInFile (juce::AudioFormatReader& reader, juce::int64 fileSize)
{
    static const juce::String wav = juce::WavAudioFormat().getFormatName();
    static const juce::String aiff = juce::AiffAudioFormat().getFormatName();
    const auto claimed = reader.lengthInSamples;
    const auto bytesPerFrame = (juce::int64) reader.numChannels * (juce::int64) (reader.bitsPerSample / 8);
    if ((reader.getFormatName() != wav && reader.getFormatName() != aiff) || bytesPerFrame <= 0
        || reader.input == nullptr)
        return claimed;

    const auto start = soundDataStart (*reader.input);
    return std::min (claimed, std::max<juce::int64> (0, fileSize - std::max<juce::int64> (start, 0)) / bytesPerFrame);
}

void resampleChannel (const float* input, int numInput, double ratio, float* output, int numOutput)
{
    // Straight through at the device's own rate: the interpolator would delay the audio by
    // its latency of two samples and drop the last two.
    if (ratio == 1.0)
    {
        std::copy_n (input, std::min (numInput, numOutput), output);
        return;
    }

    juce::Interpolators::Lagrange interpolator;
    // Told how much input there is, the interpolator feeds silence rather than reading
    // past the end should rounding ask for one more sample.
    interpolator.process (ratio, input, output, numOutput, numInput, 0);
}
} // namespace

void convertToDeviceFormat (const juce::AudioBuffer<float>& source, double sampleRate, float volumePercent,
                            std::vector<float>& left, std::vector<float>& right)
{
    left.clear();
    right.clear();

    const int numChannels = source.getNumChannels();
    const int length = source.getNumSamples();
    if (numChannels < 1 || ! (sampleRate > 0.0))
        return;

    const double ratio = sampleRate / deviceSampleRate;
    const double outputLength = (double) length / ratio;
    if (! (outputLength < (double) INT_MAX))
        return;
    const int numOutput = (int) outputLength;

    // The first two channels are converted straight into the two sides; further channels
    // are converted as well but not used.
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
        right = left;
    }
}

namespace
{
void readAndConvert (juce::AudioFormatManager& formats, const Channel& channel, std::vector<float>& left,
                     std::vector<float>& right)
{
    const auto path = juce::String::fromUTF8 (channel.filePath.data(), (int) channel.filePath.size());
    // getChildFile keeps an absolute path as it is and never asserts on a relative one.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    if (! file.exists())
        return;

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return;

    const auto length = framesInFile (*reader, file.getSize());
    const auto numChannels = (int) reader->numChannels;
    if (length < 0 || length > INT_MAX || numChannels < 1)
        return;

    // A compressed format's reader gives silence where its file falls short of its claim.
    juce::AudioBuffer<float> source (numChannels, (int) length);
    reader->read (&source, 0, (int) length, 0, true, true);
    const double sampleRate = reader->sampleRate;
    reader.reset();

    convertToDeviceFormat (source, sampleRate, channel.volume, left, right);
}
} // namespace

void readChannelAudio (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                       std::vector<float>& left, std::vector<float>& right)
{
    left.clear();
    right.clear();

    if (! channel.has_value() || channel->filePath.empty())
        return;

    try
    {
        readAndConvert (formats, *channel, left, right);
    }
    catch (const std::bad_alloc&)
    {
        // Too large to hold: the sample counts as unreadable.
        std::vector<float>().swap (left);
        std::vector<float>().swap (right);
    }
}
