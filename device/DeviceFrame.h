#pragma once

#include "device/DeviceResult.h"
#include "device/SerialPort.h"

#include <cstdint>
#include <vector>

// A device frame on the wire, every field little-endian:
//   sync word 0x01234567 (bytes 67 45 23 01), 16-bit code, 16-bit payload length n,
//   n payload bytes, and the payload's crc32 (4 bytes) only when n > 0.
// A frame without payload is the 8-byte header alone; every status reply is one.
inline constexpr uint32_t frameSyncWord = 0x01234567;

// The largest payload the length field can carry.
inline constexpr std::size_t maxFramePayload = 0xFFFF;

// CRC-32 of the zlib / IEEE 802.3 kind: crc32 of "123456789" is 0xCBF43926, of nothing 0.
uint32_t crc32 (const std::vector<uint8_t>& bytes);
uint32_t crc32 (const uint8_t* data, std::size_t size);
// Continues a checksum: crc32 (crc32 (a, n), b, m) is the checksum of a's n bytes followed
// by b's m bytes.
uint32_t crc32 (uint32_t previous, const uint8_t* data, std::size_t size);
// The checksum of two byte runs one after the other from the checksums of each, without
// reading the bytes again: crc32Combine (crc32 (a, n), crc32 (b, m), m) == crc32 (crc32 (a, n), b, m).
uint32_t crc32Combine (uint32_t first, uint32_t second, std::size_t secondSize);

// The bytes of a frame before its payload (sync word, code, length) and after it (checksum).
inline constexpr std::size_t frameHeadBytes = 8;
inline constexpr std::size_t frameChecksumBytes = 4;

// Writes one frame with the payload and its checksum in one write request:
// 1, 0 (write failed or short), -1 (not open). A payload longer than 65,535 bytes does not
// fit the length field: nothing is written and the result is 0. An empty payload is sent
// as the bare 8-byte header, as the frame format has no checksum without payload.
int sendFrame (SerialPort& port, uint16_t code, const std::vector<uint8_t>& payload);

// As sendFrame, for a frame built in place so that its payload is not copied: frame holds
// frameHeadBytes of room, the payload's payloadSize bytes, then frameChecksumBytes of room;
// payloadCrc is the payload's crc32. Fills in the head and the checksum and writes the
// whole frame in one write request. Results and limits as sendFrame.
int sendFrameInPlace (SerialPort& port, uint16_t code, uint8_t* frame, std::size_t payloadSize, uint32_t payloadCrc);

// Writes the 8-byte frame of a command without payload: 1, 0, -1.
int sendCommand (SerialPort& port, uint16_t code);

// Reads a reply with a payload of expectedLength bytes. Skips any bytes before the first
// 0x67; the next three bytes must complete the sync word. Always reads the four checksum
// bytes, even for length 0. A reply that announces another length is refused (-7) before
// anything after its head is read: a payload's time-out grows with its length, so a reply
// announcing 65,535 bytes and dribbling them could hold the reader for over a minute.
// Results: 1, -1 (not open), -3 (read failed), -6 (a byte did not come within about a
// second), -7 (sync word broken, or another length), -8 (checksum differs; the bytes are
// left in payload). code is set to 0 first; code and payload are meaningful only with
// result 1.
int readFrame (SerialPort& port, uint16_t& code, std::vector<uint8_t>& payload, std::size_t expectedLength);

// Reads a status reply: the 8-byte header alone, nothing after it. Its length field must
// be 0: a reply that announces a payload is not a status reply, and its payload would
// be taken for the next command's reply (-7). Results: 1, -1, -3, -6, -7.
int readStatus (SerialPort& port, uint16_t& code);
