#pragma once

#include "model/Configuration.h"
#include "platform/RegularFile.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

// The device plays 32-bit float stereo at this rate.
inline constexpr double deviceSampleRate = 48820.0;

// The number of frames to read from a reader: a WAV or AIFF header may claim more audio
// than its file holds (a recording that was interrupted leaves its data size at 0xFFFFFFFF),
// and those formats hold their frames as they are, so the size of the reader's stream bounds
// them. Other formats: the length their reader gives.
juce::int64 framesInFile (juce::AudioFormatReader& reader);

// A channel's sample converted to the device's format a block at a time, so that memory does
// not grow with the sample's length: every channel resampled to the device's rate with a
// Lagrange interpolator of its own that runs across the blocks, then scaled by the volume
// / 100 in single precision. A mono sample gives two equal sides; channels beyond the second
// are left out. The track has floor(L * 48820 / sampleRate) frames (L the frames in the file)
// and is the same, sample for sample, as a conversion of the whole sample at once. No clipping.
class SampleStream
{
public:
    // Source frames read at a time (more when one output frame needs more).
    static constexpr int blockFrames = 8192;

    // The channel's sample read with the given formats, no call to its file waiting longer
    // than the waits allow. The track is empty when there is no channel, no full path, no
    // regular file at the path, or no reader opens it: a missing sample is sent as an empty
    // track.
    SampleStream (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                  const platform::FileWaits& waits = platform::FileWaits());
    // What the reader gives, at the given volume. An empty track when the rate is not
    // positive, there are no channels or the lengths do not fit an int.
    SampleStream (std::unique_ptr<juce::AudioFormatReader> reader, float volumePercent);
    ~SampleStream();

    SampleStream (const SampleStream&) = delete;
    SampleStream& operator= (const SampleStream&) = delete;

    // The frames of the whole track.
    std::size_t frameCount() const { return totalFrames; }

    // Fills left and right with the track's next frames, up to maxFrames, and returns how
    // many: fewer only at the end of the track (or when memory runs out, or a read fails).
    std::size_t read (float* left, float* right, std::size_t maxFrames);

    // Memory ran out while the sample was opened or read: it counts as unreadable, and what
    // was read of it is not to be used.
    bool ranOutOfMemory() const { return outOfMemory; }

    // A read of the sample failed, came up short of the frames its file held when it was
    // opened, or waited too long: the track ends there, and is not the sample's.
    bool readFailed() const { return failedToRead; }

private:
    void open (std::unique_ptr<juce::AudioFormatReader> newReader, float volumePercent);
    std::size_t convert (float* left, float* right, std::size_t frames);
    void refill();
    void release();
    void runOutOfMemory();
    void failToRead();

    std::unique_ptr<juce::AudioFormatReader> reader;
    const platform::RegularFileStream* fileStream = nullptr; // the reader's input, when it reads a file
    juce::AudioBuffer<float> source; // the first one or two channels, from bufferStart to bufferEnd
    std::array<juce::Interpolators::Lagrange, 2> interpolators;
    double ratio = 1.0;
    float factor = 1.0f;
    juce::int64 sourceLength = 0;
    juce::int64 readPosition = 0;
    int bufferStart = 0;
    int bufferEnd = 0;
    std::size_t totalFrames = 0;
    std::size_t framesDone = 0;
    bool outOfMemory = false;
    bool failedToRead = false;
};
