#include "device/DeviceCommands.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace
{
void put16 (std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back (static_cast<uint8_t> (value));
    out.push_back (static_cast<uint8_t> (value >> 8));
}

void put32 (std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<uint8_t> (value >> (8 * i)));
}

void putSigned32 (std::vector<uint8_t>& out, int32_t value)
{
    put32 (out, static_cast<uint32_t> (value));
}

void putFloat (std::vector<uint8_t>& out, float value)
{
    static_assert (sizeof (float) == 4, "samples travel as IEEE 754 single precision");
    uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof bits);
    put32 (out, bits);
}

// 16 bytes: the first 15 bytes of the text, then zeros; the last byte is always 0.
void putText (std::vector<uint8_t>& out, const std::string& text)
{
    const auto length = std::min<std::size_t> (text.size(), 15);
    out.insert (out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t> (length));
    out.insert (out.end(), 16 - length, uint8_t { 0 });
}

// value at out[0..3], least significant byte first, in one store.
void store32 (uint8_t* out, uint32_t value)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32 (value);
#endif
    std::memcpy (out, &value, sizeof value);
}

// The float's IEEE 754 bits, least significant byte first, at out[0..3].
void storeFloat (uint8_t* out, float value)
{
    uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof bits);
    store32 (out, bits);
}

// Stereo frames as they travel: each frame's left sample, then its right one.
void interleave (uint8_t* out, const float* left, const float* right, std::size_t frames)
{
    std::size_t i = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four frames a step: every audio chunk's 2,048 frames pass through here.
    for (; i + 4 <= frames; i += 4)
    {
        const __m128 l = _mm_loadu_ps (left + i);
        const __m128 r = _mm_loadu_ps (right + i);
        _mm_storeu_ps (reinterpret_cast<float*> (out + 8 * i), _mm_unpacklo_ps (l, r));
        _mm_storeu_ps (reinterpret_cast<float*> (out + 8 * i + 16), _mm_unpackhi_ps (l, r));
    }
#endif
    for (; i < frames; ++i)
    {
        storeFloat (out + 8 * i, left[i]);
        storeFloat (out + 8 * i + 4, right[i]);
    }
}

uint16_t get16 (const std::vector<uint8_t>& in, std::size_t at)
{
    return static_cast<uint16_t> (in[at] | (in[at + 1] << 8));
}

uint32_t get32 (const std::vector<uint8_t>& in, std::size_t at)
{
    return static_cast<uint32_t> (in[at]) | static_cast<uint32_t> (in[at + 1]) << 8
           | static_cast<uint32_t> (in[at + 2]) << 16 | static_cast<uint32_t> (in[at + 3]) << 24;
}

int readAcknowledgement (SerialPort& port)
{
    uint16_t code = 0;
    if (const int result = readStatus (port, code); result != DeviceResult::ok)
        return result;
    return code == DeviceResponse::ack ? DeviceResult::ok : DeviceResult::badFrame;
}

int sendAcknowledged (SerialPort& port, uint16_t code, const std::vector<uint8_t>& payload)
{
    if (const int result = sendFrame (port, code, payload); result != DeviceResult::ok)
        return result;
    return readAcknowledgement (port);
}

int sendCommandAcknowledged (SerialPort& port, uint16_t code)
{
    if (const int result = sendCommand (port, code); result != DeviceResult::ok)
        return result;
    return readAcknowledgement (port);
}

// An audio chunk's frame, built in place: room for the frame's head, the payload (track id,
// position, then the 16,384 sample bytes), room for the checksum.
constexpr std::size_t audioPayloadBytes = 8 + audioChunkBytes;

struct AudioChunkFrame
{
    std::vector<uint8_t> bytes = std::vector<uint8_t> (frameHeadBytes + audioPayloadBytes + frameChecksumBytes);

    uint8_t* payload() { return bytes.data() + frameHeadBytes; }
    uint8_t* samples() { return payload() + 8; }
};

// Sends the k-th chunk of a track whose sample bytes are in place in the frame, with
// samplesCrc their crc32 (silence after the track's end included); fills in the track id
// and the chunk's position in units of 512 bytes.
int sendAudioChunk (SerialPort& port, AudioChunkFrame& frame, int32_t trackId, std::size_t k, uint32_t samplesCrc)
{
    auto* const payload = frame.payload();
    store32 (payload, static_cast<uint32_t> (trackId));
    store32 (payload + 4, static_cast<uint32_t> (k * audioChunkBytes / 512));
    // The sample bytes are read once, for the track's checksum and the frame's together.
    const auto payloadCrc = crc32Combine (crc32 (payload, 8), samplesCrc, audioChunkBytes);
    port.flushInput();
    if (const int result = sendFrameInPlace (port, DeviceCommand::audioData, frame.bytes.data(), audioPayloadBytes,
                                             payloadCrc);
        result != DeviceResult::ok)
        return result;
    return readAcknowledgement (port);
}

// The checksum of a chunk's sample bytes when only the first `used` of them are the track's
// and the rest is silence; trackCrc is continued over the track's part.
uint32_t chunkChecksum (const uint8_t* samples, std::size_t used, uint32_t& trackCrc)
{
    const auto ownCrc = crc32 (samples, used);
    trackCrc = crc32Combine (trackCrc, ownCrc, used);
    return used == audioChunkBytes ? ownCrc : crc32 (ownCrc, samples + used, audioChunkBytes - used);
}
} // namespace

int probeDevice (SerialPort& port, uint16_t& response)
{
    port.flushInput();
    if (const int result = sendCommand (port, DeviceCommand::probe); result != DeviceResult::ok)
        return result;
    return readStatus (port, response);
}

int pushAudioStream (SerialPort& port, int32_t trackId, const AudioFrameSource& source, uint32_t& frameCount,
                     uint32_t& crc)
{
    frameCount = 0;
    crc = 0;
    std::vector<float> left (audioChunkFrames), right (audioChunkFrames);
    AudioChunkFrame frame;
    for (std::size_t k = 0;; ++k)
    {
        std::size_t frames = 0;
        while (frames < audioChunkFrames)
        {
            const auto added = source (left.data() + frames, right.data() + frames, audioChunkFrames - frames);
            if (added == 0)
                break;
            frames += std::min (added, audioChunkFrames - frames);
        }
        if (frames == 0)
            return DeviceResult::ok;

        auto* const samples = frame.samples();
        interleave (samples, left.data(), right.data(), frames);
        std::fill (samples + 8 * frames, samples + audioChunkBytes, uint8_t { 0 });
        const auto samplesCrc = chunkChecksum (samples, 8 * frames, crc);
        frameCount += static_cast<uint32_t> (frames);

        if (const int result = sendAudioChunk (port, frame, trackId, k, samplesCrc); result != DeviceResult::ok)
            return result;
        if (frames < audioChunkFrames)
            return DeviceResult::ok;
    }
}

int pushTrackData (SerialPort& port, const TrackData& track)
{
    std::vector<uint8_t> payload;
    payload.reserve (28);
    putSigned32 (payload, track.id);
    put32 (payload, track.frameCount);
    put32 (payload, track.crc);
    putText (payload, track.name);

    // A reply that came after its command had timed out must not answer this one.
    port.flushInput();
    return sendAcknowledged (port, DeviceCommand::trackData, payload);
}

int pushSceneData (SerialPort& port, const SceneData& scene)
{
    std::vector<uint8_t> payload;
    payload.reserve (44);
    putSigned32 (payload, scene.index);
    putText (payload, scene.name);
    for (const auto& channel : scene.channels)
    {
        put16 (payload, channel.trackId);
        payload.push_back (channel.threshold);
        payload.push_back (channel.sensitivity);
        putFloat (payload, channel.gain);
    }

    port.flushInput();
    return sendAcknowledged (port, DeviceCommand::sceneData, payload);
}

int enterBootloader (SerialPort& port)
{
    port.flushInput();
    return sendCommand (port, DeviceCommand::enterBootloader);
}

int startNewFirmware (SerialPort& port)
{
    port.flushInput();
    return sendCommand (port, DeviceCommand::startNewFirmware);
}

int confirmFirmwareTransfer (SerialPort& port)
{
    port.flushInput();
    return sendCommandAcknowledged (port, DeviceCommand::confirmFirmwareTransfer);
}

int sendFirmwareBlock (SerialPort& port, uint32_t offset, const std::vector<uint8_t>& block)
{
    std::vector<uint8_t> payload;
    payload.reserve (4 + firmwareBlockBytes);
    put32 (payload, offset);
    const auto used = std::min (block.size(), firmwareBlockBytes);
    payload.insert (payload.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t> (used));
    payload.resize (4 + firmwareBlockBytes, 0);

    port.flushInput();
    return sendAcknowledged (port, DeviceCommand::firmwareBlock, payload);
}

int startFirmwareTransfer (SerialPort& port, const FirmwareInfo& header)
{
    std::vector<uint8_t> payload;
    payload.reserve (firmwareHeaderBytes);
    put16 (payload, header.versionMajor);
    put16 (payload, header.versionMinor);
    put32 (payload, header.imageSize);
    put32 (payload, header.checksum);
    payload.resize (firmwareInfoBytes, 0);
    put32 (payload, crc32 (payload));

    port.flushInput();
    return sendAcknowledged (port, DeviceCommand::firmwareHeader, payload);
}

int requestFirmwareInfo (SerialPort& port, FirmwareInfo& info)
{
    port.flushInput();
    if (const int result = sendCommand (port, DeviceCommand::firmwareInfo); result != DeviceResult::ok)
        return result;

    uint16_t code = 0;
    std::vector<uint8_t> payload;
    if (const int result = readFrame (port, code, payload, firmwareInfoBytes); result != DeviceResult::ok)
        return result;

    info.versionMajor = get16 (payload, 0);
    info.versionMinor = get16 (payload, 2);
    info.imageSize = get32 (payload, 4);
    info.checksum = get32 (payload, 8);
    return DeviceResult::ok;
}
