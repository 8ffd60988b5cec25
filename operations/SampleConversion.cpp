#include "operations/SampleConversion.h"

#include "platform/SampleFiles.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

// The readers of the uncompressed formats would otherwise ask the system for every 1,440
// bytes.
constexpr int readAheadBytes = 1 << 16;

// Samples beyond the interpolator's needs kept in the buffer, so that rounding in its
// position can never make it run past what has been read.
constexpr int margin = 4;

// What an interpolator is given when it needs input after the file's last frame.
constexpr float silence = 0.0f;
} // namespace

juce::int64 framesInFile (juce::AudioFormatReader& reader)
{
    // Names made on each call, not kept in statics, which the program's exit destroys under
    // any thread that still reads.
    const auto format = reader.getFormatName();
    const bool framesAsTheyAre = format == juce::WavAudioFormat().getFormatName()
                                 || format == juce::AiffAudioFormat().getFormatName();
    const auto claimed = reader.lengthInSamples;
    const auto bytesPerFrame = (juce::int64) reader.numChannels * (juce::int64) (reader.bitsPerSample / 8);
    if (! framesAsTheyAre || bytesPerFrame <= 0 || reader.input == nullptr)
        return claimed;

    const auto fileSize = reader.input->getTotalLength();
    const auto start = std::max<juce::int64> (soundDataStart (*reader.input), 0);
    return std::min (claimed, std::max<juce::int64> (0, fileSize - start) / bytesPerFrame);
}

SampleStream::SampleStream (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                            const platform::FileWaits& waits)
{
    if (! channel.has_value() || channel->filePath.empty())
        return;

    try
    {
        // What is not a regular file at a full path is as unreadable as a missing file; a
        // file whose header could not be read is not.
        if (const auto file = platform::sampleFileAt (channel->filePath))
        {
            bool failed = false;
            auto opened = platform::createReaderFor (formats, *file, readAheadBytes, waits, &failed);
            if (failed)
                failToRead();
            else
                open (std::move (opened), channel->volume);
        }
    }
    catch (const std::bad_alloc&)
    {
        runOutOfMemory();
    }
}

SampleStream::SampleStream (std::unique_ptr<juce::AudioFormatReader> newReader, float volumePercent)
{
    try
    {
        open (std::move (newReader), volumePercent);
    }
    catch (const std::bad_alloc&)
    {
        runOutOfMemory();
    }
}

SampleStream::~SampleStream() = default;

void SampleStream::open (std::unique_ptr<juce::AudioFormatReader> newReader, float volumePercent)
{
    if (newReader == nullptr)
        return;

    // Reads that fail show only on the file's own stream: the framework's readers take a
    // short read for the end, or fill it with zeros.
    fileStream = dynamic_cast<const platform::RegularFileStream*> (newReader->input);
    const auto length = framesInFile (*newReader);
    if (fileStream != nullptr && fileStream->failure() != platform::ReadFailure::none)
    {
        failToRead();
        return;
    }
    const auto numChannels = (int) newReader->numChannels;
    const double sampleRate = newReader->sampleRate;
    if (length < 0 || length > INT_MAX || numChannels < 1 || ! (sampleRate > 0.0))
        return;

    ratio = sampleRate / deviceSampleRate;
    const double outputLength = (double) length / ratio;
    if (! (outputLength < (double) INT_MAX))
        return;
    totalFrames = (std::size_t) (int) outputLength;
    if (totalFrames == 0)
        return;

    factor = volumePercent / 100.0f;
    sourceLength = length;
    // Room for a block, and at least for what one output frame needs.
    const int capacity = std::max (blockFrames, (int) std::ceil (ratio) + 2 * margin);
    source.setSize (std::min (numChannels, 2), capacity);
    reader = std::move (newReader);
}

void SampleStream::release()
{
    fileStream = nullptr;
    reader.reset();
    source.setSize (0, 0);
}

void SampleStream::failToRead()
{
    release();
    failedToRead = true;
}

void SampleStream::runOutOfMemory()
{
    release();
    totalFrames = 0;
    outOfMemory = true;
}

std::size_t SampleStream::read (float* left, float* right, std::size_t maxFrames)
{
    if (reader == nullptr)
        return 0;
    try
    {
        return convert (left, right, maxFrames);
    }
    catch (const std::bad_alloc&)
    {
        runOutOfMemory();
        return 0;
    }
}

void SampleStream::refill()
{
    // What is left moves to the front; the block read fills the rest.
    const int kept = bufferEnd - bufferStart;
    if (kept > 0)
        for (int c = 0; c < source.getNumChannels(); ++c)
            std::memmove (source.getWritePointer (c), source.getReadPointer (c, bufferStart), sizeof (float) * (size_t) kept);
    bufferStart = 0;
    bufferEnd = kept;

    const auto count = (int) std::min<juce::int64> (source.getNumSamples() - kept, sourceLength - readPosition);
    if (count <= 0)
        return;
    if (! reader->read (&source, kept, count, readPosition, true, true)
        || (fileStream != nullptr && fileStream->failure() != platform::ReadFailure::none))
    {
        failToRead();
        return;
    }
    readPosition += count;
    bufferEnd += count;
}

std::size_t SampleStream::convert (float* left, float* right, std::size_t maxFrames)
{
    const auto wanted = std::min (maxFrames, totalFrames - framesDone);
    const int numChannels = source.getNumChannels();
    float* const outputs[2] = { left, right };

    for (std::size_t done = 0; done < wanted;)
    {
        const auto remaining = wanted - done;
        const double needed = ratio == 1.0 ? 1.0 : std::ceil ((double) remaining * ratio) + margin;
        if (readPosition < sourceLength && bufferEnd - bufferStart < needed && bufferEnd - bufferStart < source.getNumSamples())
        {
            refill();
            if (failedToRead)
                return 0;
        }
        const int buffered = bufferEnd - bufferStart;

        // Straight through at the device's own rate: the interpolator would delay the audio
        // by its latency of two samples and drop the last two.
        if (ratio == 1.0)
        {
            const auto step = std::min (remaining, (std::size_t) buffered);
            for (int c = 0; c < numChannels; ++c)
                std::copy_n (source.getReadPointer (c, bufferStart), step, outputs[c] + done);
            bufferStart += (int) step;
            done += step;
            continue;
        }

        // Until the whole file has been read the interpolator is given no more frames than
        // leave it the margin; after that it is told how much input there is, so that it
        // feeds silence rather than reading past the end, as over the whole sample at once.
        const bool everythingRead = readPosition >= sourceLength;
        const auto step = everythingRead
                              ? remaining
                              : std::min (remaining, (std::size_t) std::max (0.0, (double) (buffered - margin) / ratio));
        int used = 0;
        for (int c = 0; c < numChannels; ++c)
        {
            const float* input = buffered > 0 ? source.getReadPointer (c, bufferStart) : &silence;
            used = interpolators[(size_t) c].process (ratio, input, outputs[c] + done, (int) step,
                                                      buffered > 0 ? buffered : 1, 0);
        }
        bufferStart += buffered > 0 ? used : 0;
        done += step;
    }

    for (std::size_t i = 0; i < wanted; ++i)
        left[i] *= factor;
    if (numChannels >= 2)
    {
        for (std::size_t i = 0; i < wanted; ++i)
            right[i] *= factor;
    }
    else
    {
        std::copy_n (left, wanted, right);
    }

    framesDone += wanted;
    if (framesDone == totalFrames)
        release();
    return wanted;
}
