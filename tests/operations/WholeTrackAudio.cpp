/*
 * Rebuilds on its own the bytes a whole track produces on the wire: samples are interleaved as
 * little-endian float bits, checksummed, padded to whole chunks and sent as one acknowledged frame
 * per chunk. framesOf and streamAudio feed the same track through pushAudioStream for comparison.
 */
#include "tests/operations/WholeTrackAudio.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace reference
{
namespace
{
constexpr std::size_t chunkSampleBytes = 16384; // 2,048 frames of two 4-byte samples

// Least significant byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
void appendLittle32 (std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}

void appendFloat (std::vector<uint8_t>& out, float value)
{
    uint32_t bits = 0;
    // memcpy takes the float's bit pattern without reading it through a pointer of another type.
    std::memcpy (&bits, &value, sizeof bits);
    appendLittle32 (out, bits);
}
} // namespace

int pushAudioData (SerialPort& port, const TrackAudio& audio, uint32_t& frameCount, uint32_t& crc)
{
    const std::size_t frames = std::min (audio.left.size(), audio.right.size());
    std::vector<uint8_t> samples;
    samples.reserve (8 * frames);
    for (std::size_t i = 0; i < frames; ++i)
    {
        appendFloat (samples, audio.left[i]);
        appendFloat (samples, audio.right[i]);
    }
    frameCount = static_cast<uint32_t> (frames);
    crc = static_cast<uint32_t> (crc32_z (0, samples.data(), samples.size()));

    // Whole chunks; the silence after the last frame is outside the track's checksum.
    const std::size_t chunks = (samples.size() + chunkSampleBytes - 1) / chunkSampleBytes;
    // Example: 3000 frames are 24000 bytes, so two chunks with 8768 zero bytes of padding. An
    // empty track gives zero chunks and the loop sends nothing.
    samples.resize (chunks * chunkSampleBytes, 0);
    for (std::size_t k = 0; k < chunks; ++k)
    {
        std::vector<uint8_t> payload;
        appendLittle32 (payload, static_cast<uint32_t> (audio.id));
        // The second field counts 512-byte units, so chunk k starts at 32 k.
        appendLittle32 (payload, static_cast<uint32_t> (k * chunkSampleBytes / 512));
        const auto first = samples.begin() + static_cast<std::ptrdiff_t> (k * chunkSampleBytes);
        payload.insert (payload.end(), first, first + static_cast<std::ptrdiff_t> (chunkSampleBytes));

        // Discarding unread input first keeps a stale reply from being taken as this chunk's
        // status.
        port.flushInput();
        if (const int result = sendFrame (port, DeviceCommand::audioData, payload); result != DeviceResult::ok)
            return result;
        uint16_t code = 0;
        if (const int result = readStatus (port, code); result != DeviceResult::ok)
            return result;
        if (code != DeviceResponse::ack)
            return DeviceResult::badFrame;
    }
    return DeviceResult::ok;
}

AudioFrameSource framesOf (const TrackAudio& audio, std::size_t& given, std::size_t piece)
{
    const std::size_t frames = std::min (audio.left.size(), audio.right.size());
    // audio and given are captured by reference and must outlive the source. Example: 5000 frames,
    // piece 1500 and wanted 2048 hand out 1500, 1500, 1500, 500, then 0.
    return [&audio, &given, frames, piece] (float* toLeft, float* toRight, std::size_t wanted) {
        const auto step = std::min ({ wanted, frames - given, piece });
        std::copy_n (audio.left.begin() + static_cast<std::ptrdiff_t> (given), step, toLeft);
        std::copy_n (audio.right.begin() + static_cast<std::ptrdiff_t> (given), step, toRight);
        given += step;
        return step;
    };
}

int streamAudio (SerialPort& port, const TrackAudio& audio, uint32_t& frameCount, uint32_t& crc, std::size_t piece)
{
    std::size_t given = 0;
    return pushAudioStream (port, audio.id, framesOf (audio, given, piece), frameCount, crc);
}
} // namespace reference
