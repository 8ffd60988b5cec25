#pragma once

#include "device/DeviceFrame.h"
#include "device/DeviceResult.h"
#include "device/SerialPort.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Codes of the frames sent to the device.
namespace DeviceCommand
{
inline constexpr uint16_t audioData = 0x1100;               // one 16,392-byte audio chunk
inline constexpr uint16_t trackData = 0x1101;               // the 28-byte track record after a track's audio
inline constexpr uint16_t sceneData = 0x1102;               // the 44-byte scene record
inline constexpr uint16_t enterBootloader = 0x3000;         // application mode -> bootloader (no reply)
inline constexpr uint16_t startNewFirmware = 0x3001;        // bootloader -> new firmware (no reply)
inline constexpr uint16_t confirmFirmwareTransfer = 0x3002; // all firmware blocks were sent
inline constexpr uint16_t firmwareBlock = 0x3003;           // one 8,196-byte firmware block
inline constexpr uint16_t firmwareHeader = 0x3004;          // the 512-byte image header that opens a transfer
inline constexpr uint16_t firmwareInfo = 0x3005;            // ask for the installed firmware's header
inline constexpr uint16_t probe = 0x4000;                   // ask who answers on this port
} // namespace DeviceCommand

// Codes carried by the device's replies.
namespace DeviceResponse
{
inline constexpr uint16_t ack = 0x2000;             // the command was accepted
inline constexpr uint16_t bootloaderMode = 0x5000;  // probe reply: the device runs its bootloader
inline constexpr uint16_t applicationMode = 0x5001; // probe reply: the device runs its normal firmware
} // namespace DeviceResponse

// Sizes on the wire.
inline constexpr std::size_t audioChunkFrames = 2048;                // stereo frames per chunk
inline constexpr std::size_t audioChunkBytes = audioChunkFrames * 8; // 16,384 sample bytes
inline constexpr std::size_t firmwareBlockBytes = 8192;              // image bytes per block
inline constexpr std::size_t firmwareHeaderBytes = 512;
inline constexpr std::size_t firmwareInfoBytes = 508;                // the header without its checksum

// The record sent after a track's audio. frameCount and crc are what pushAudioStream
// reported; name is the channel's name ("" for an empty slot), sent as 15 bytes at most.
// A track id is 3 x scene index + slot (slot 0 IR sensor, 1 Pad 1, 2 Pad 2); the audio,
// the track record and the scene record of one channel carry the same id.
struct TrackData
{
    int32_t id = 0;
    uint32_t frameCount = 0;
    uint32_t crc = 0;
    std::string name;
};

// One channel's entry in a scene record. threshold and sensitivity are the low bytes of
// the channel's values.
struct SceneChannelData
{
    uint16_t trackId = 0;
    uint8_t threshold = 0;
    uint8_t sensitivity = 0;
    float gain = 0.0f;
};

// The record of one scene: its index counted from 0, its name (15 bytes at most on the
// wire) and its channels in the order IR sensor, Pad 1, Pad 2.
struct SceneData
{
    int32_t index = 0;
    std::string name;
    std::array<SceneChannelData, 3> channels {};
};

// The header of a firmware image. checksum is the crc32 of the image for images sent by
// this program.
struct FirmwareInfo
{
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    uint32_t imageSize = 0;
    uint32_t checksum = 0;
};

// Every command returns a DeviceResult value: the result of its first failing step (the
// write: 0, -1; the reply: -1, -3, -6, -7), -7 when the reply's code or announced length
// is not the one required, 1 on success. A reply is refused by its announced length before
// anything after its head is read, so none waits longer than its own length allows. None
// of them retries.

// Empties the input, sends the probe, and reads the status reply; on 1 response holds the
// reply's code (0x5001 application mode, 0x5000 bootloader; anything else is no device of ours).
int probeDevice (SerialPort& port, uint16_t& response);

// Supplies a track's audio in order: fills left and right with up to `frames` frames and
// returns how many it filled; 0 once the track has ended.
using AudioFrameSource = std::function<std::size_t (float* left, float* right, std::size_t frames)>;

// Sends one track's audio as source supplies it: 32-bit float samples at 48,820 Hz, the
// channel's volume already applied. The audio travels in chunks of 2,048 stereo frames, a
// device frame each (code 0x1100) with a 16,392-byte payload, all little-endian: the track
// id (32 bits), the chunk's position counted in 512-byte units (32 per chunk before it),
// then 16,384 sample bytes, each audio frame's left sample and then its right one as IEEE
// 754 single precision; the last chunk is padded with silence (zero bytes). The input is
// emptied before each chunk and an acknowledgement is required after it. A track without
// frames sends nothing.
//
// One chunk is held at a time. frameCount and crc (the crc32 of the sample bytes without
// the padding, as the track record announces them) always describe the frames taken from
// the source so far: after a result of 1, the whole track; 1 with frameCount 0 and crc 0
// for a track without frames. Stops at the first chunk that fails, and then takes no more
// frames from the source.
int pushAudioStream (SerialPort& port, int32_t trackId, const AudioFrameSource& source, uint32_t& frameCount,
                     uint32_t& crc);

// Empties the input, sends the track record and requires an acknowledgement.
int pushTrackData (SerialPort& port, const TrackData& track);

// Empties the input, sends the scene record and requires an acknowledgement.
int pushSceneData (SerialPort& port, const SceneData& scene);

// Switches a device in application mode to its bootloader; no reply is read. 1, 0, -1.
int enterBootloader (SerialPort& port);

// Makes a device in its bootloader start the new firmware; no reply is read. 1, 0, -1.
int startNewFirmware (SerialPort& port);

// Confirms that every firmware block was sent; requires an acknowledgement.
int confirmFirmwareTransfer (SerialPort& port);

// Sends one block of the image at the given byte offset: the first 8,192 bytes of block,
// padded with zeros when shorter; requires an acknowledgement.
int sendFirmwareBlock (SerialPort& port, uint32_t offset, const std::vector<uint8_t>& block);

// Sends the 512-byte image header that opens a transfer; requires an acknowledgement.
int startFirmwareTransfer (SerialPort& port, const FirmwareInfo& header);

// Asks for the installed firmware's header. The reply must announce and carry exactly 508
// payload bytes with a matching checksum (its code is not examined); -8 on a checksum
// mismatch.
// info is written only when the result is 1.
int requestFirmwareInfo (SerialPort& port, FirmwareInfo& info);
