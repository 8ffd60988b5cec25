#pragma once

// The conversion of a whole sample at once, as the synchronisation did it before it
// streamed: kept as the reference that the streamed tracks must equal sample for sample.

#include "model/Configuration.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace reference
{
// Resamples every channel of source (recorded at sampleRate) to the device's rate with a
// fresh Lagrange interpolator each, in one call over the whole channel, scales it by
// volumePercent / 100 in single precision and fills left and right: a mono source gives two
// equal sides, channels beyond the second are converted but not used. floor(L * 48820 /
// sampleRate) frames. Both sides empty when the rate is not positive or the lengths do not
// fit an int.
void convertToDeviceFormat (const juce::AudioBuffer<float>& source, double sampleRate, float volumePercent,
                            std::vector<float>& left, std::vector<float>& right);

// Reads the channel's whole sample (as far as its file holds frames) into one buffer and
// converts it as above; empty sides for a missing or unreadable sample.
void readWholeSample (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                      std::vector<float>& left, std::vector<float>& right);

// zlib's crc32 of the frames interleaved as they travel (left then right sample of each),
// for cross-checking the checksum a track is announced with.
uint32_t checksumOf (const std::vector<float>& left, const std::vector<float>& right);
} // namespace reference

// The whole track of the channel as the synchronisation streams it, read to its end readSize
// frames at a time; empty sides when the sample ran out of memory.
void streamWholeTrack (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                       std::vector<float>& left, std::vector<float>& right, std::size_t readSize = 1500);
