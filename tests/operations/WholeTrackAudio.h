#pragma once

// A track's audio sent whole, as the synchronisation sent it before it streamed: kept, and
// written on its own from the frame layer up, as the tests' reference of the audio chunks on
// the wire, which the streamed tracks must equal byte for byte.

#include "device/DeviceCommands.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace reference
{
// The audio of one channel of one scene: 32-bit float samples at 48,820 Hz with the
// channel's volume applied; both sides empty when there is nothing to send. Its id is the
// track id (3 x scene index + slot).
struct TrackAudio
{
    int32_t id = 0;
    std::vector<float> left;
    std::vector<float> right;
};

// Sends the audio in chunks of 2,048 stereo frames (left then right sample of each frame,
// the shorter side's length decides, the last chunk padded with silence), emptying the
// input before each chunk and requiring an acknowledgement after it. frameCount and crc
// (of the interleaved sample bytes without padding) are set before anything is sent.
// An empty track sends nothing and returns 1 with frameCount 0 and crc 0. Stops at the
// first chunk that fails.
int pushAudioData (SerialPort& port, const TrackAudio& audio, uint32_t& frameCount, uint32_t& crc);

// Hands out the track's frames (as many as its shorter side holds) in their order, at most
// `piece` at a time; given counts the frames handed out so far.
AudioFrameSource framesOf (const TrackAudio& audio, std::size_t& given,
                           std::size_t piece = std::numeric_limits<std::size_t>::max());

// Sends the track as the synchronisation does, with pushAudioStream, its frames supplied
// `piece` at a time.
int streamAudio (SerialPort& port, const TrackAudio& audio, uint32_t& frameCount, uint32_t& crc,
                 std::size_t piece = std::numeric_limits<std::size_t>::max());
} // namespace reference
