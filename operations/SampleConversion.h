#pragma once

#include "model/Configuration.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>
#include <vector>

// The device plays 32-bit float stereo at this rate.
inline constexpr double deviceSampleRate = 48820.0;

// Resamples every channel of source (recorded at sampleRate) to the device's rate with a
// fresh Lagrange interpolator each, scales it by volumePercent / 100 in single precision
// and fills left and right: a mono source gives two equal sides, channels beyond the second
// are converted but not used. The output has floor(L * 48820 / sampleRate) frames. No
// clipping. Leaves both sides empty when the rate is not positive or the lengths do not
// fit an int.
void convertToDeviceFormat (const juce::AudioBuffer<float>& source, double sampleRate, float volumePercent,
                            std::vector<float>& left, std::vector<float>& right);

// Reads the channel's whole sample with the given formats and converts it as above. Both
// sides stay empty when there is no channel, no path, nothing at the path, no reader opens
// it, or memory runs out: a missing sample is sent as an empty track. A WAV or AIFF file is
// read only as far as it holds frames, whatever its header claims.
void readChannelAudio (juce::AudioFormatManager& formats, const std::optional<Channel>& channel,
                       std::vector<float>& left, std::vector<float>& right);
