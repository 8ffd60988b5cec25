#include "device/DeviceFrame.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

uint32_t crc32 (const std::vector<uint8_t>& bytes)
{
    return crc32 (bytes.data(), bytes.size());
}

uint32_t crc32 (const uint8_t* data, std::size_t size)
{
    return crc32 (0, data, size);
}

uint32_t crc32 (uint32_t previous, const uint8_t* data, std::size_t size)
{
    // The same checksum as zlib's, computed several times faster where the processor
    // multiplies without carries: every audio chunk's 16 KB pass through it.
    if (size == 0)
        return previous; // libdeflate answers 0 for a null buffer
    return libdeflate_crc32 (previous, data, size);
}

uint32_t crc32Combine (uint32_t first, uint32_t second, std::size_t secondSize)
{
    return static_cast<uint32_t> (::crc32_combine (first, second, static_cast<z_off_t> (secondSize)));
}

namespace
{
constexpr std::chrono::seconds syncSearchTime { 1 };

void storeLittleEndian (uint8_t* out, uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t> (value >> (8 * i));
}

// Reads size bytes one at a time (each a read request of its own), low byte first.
int readLittleEndian (SerialPort& port, uint32_t& value, int size)
{
    value = 0;
    for (int i = 0; i < size; ++i)
    {
        uint8_t byte = 0;
        if (const int result = port.readByte (byte); result != DeviceResult::ok)
            return result;
        value |= static_cast<uint32_t> (byte) << (8 * i);
    }
    return DeviceResult::ok;
}

int readLittleEndian16 (SerialPort& port, uint16_t& value)
{
    uint32_t wide = 0;
    const int result = readLittleEndian (port, wide, 2);
    if (result == DeviceResult::ok)
        value = static_cast<uint16_t> (wide);
    return result;
}

// The steps both readers share: skip to the sync word, check it, read the code.
int readHead (SerialPort& port, uint16_t& code)
{
    code = 0;
    uint8_t byte = 0;

    // A line that keeps talking without a sync byte (a GPS receiver, a board printing
    // readings) must not hold the reader for ever: the search gets one second in all.
    const auto searchEnd = std::chrono::steady_clock::now() + syncSearchTime;
    for (;;)
    {
        if (const int result = port.readByte (byte, searchEnd); result != DeviceResult::ok)
            return result;
        if (byte == static_cast<uint8_t> (frameSyncWord))
            break;
        if (std::chrono::steady_clock::now() >= searchEnd)
            return DeviceResult::timeout;
    }

    for (int shift = 8; shift < 32; shift += 8)
    {
        if (const int result = port.readByte (byte); result != DeviceResult::ok)
            return result;
        if (byte != static_cast<uint8_t> (frameSyncWord >> shift))
            return DeviceResult::badFrame;
    }

    return readLittleEndian16 (port, code);
}
} // namespace

int sendFrame (SerialPort& port, uint16_t code, const std::vector<uint8_t>& payload)
{
    if (payload.size() > maxFramePayload)
        return DeviceResult::writeFailed;
    if (payload.empty())
        return sendCommand (port, code);

    std::vector<uint8_t> frame (frameHeadBytes + payload.size() + frameChecksumBytes);
    std::copy (payload.begin(), payload.end(), frame.begin() + frameHeadBytes);
    return sendFrameInPlace (port, code, frame.data(), payload.size(), crc32 (payload));
}

int sendFrameInPlace (SerialPort& port, uint16_t code, uint8_t* frame, std::size_t payloadSize, uint32_t payloadCrc)
{
    if (payloadSize > maxFramePayload)
        return DeviceResult::writeFailed;
    if (payloadSize == 0)
        return sendCommand (port, code);

    storeLittleEndian (frame, frameSyncWord, 4);
    storeLittleEndian (frame + 4, code, 2);
    storeLittleEndian (frame + 6, static_cast<uint32_t> (payloadSize), 2);
    storeLittleEndian (frame + frameHeadBytes + payloadSize, payloadCrc, 4);
    return port.write (frame, frameHeadBytes + payloadSize + frameChecksumBytes);
}

int sendCommand (SerialPort& port, uint16_t code)
{
    std::array<uint8_t, frameHeadBytes> frame {};
    storeLittleEndian (frame.data(), frameSyncWord, 4);
    storeLittleEndian (frame.data() + 4, code, 2);
    return port.write (frame.data(), frame.size());
}

int readFrame (SerialPort& port, uint16_t& code, std::vector<uint8_t>& payload, std::size_t expectedLength)
{
    if (const int result = readHead (port, code); result != DeviceResult::ok)
        return result;

    uint16_t length = 0;
    if (const int result = readLittleEndian16 (port, length); result != DeviceResult::ok)
        return result;
    if (length != expectedLength)
        return DeviceResult::badFrame;

    // The payload and its checksum (also after an empty payload) are one read request with
    // the port's time-out for that length: a device that sends them slowly cannot hold the
    // reader for a second per byte.
    payload.resize (static_cast<std::size_t> (length) + frameChecksumBytes);
    if (const int result = port.read (payload.data(), static_cast<int> (payload.size())); result != DeviceResult::ok)
    {
        payload.clear();
        return result;
    }
    uint32_t received = 0;
    for (std::size_t i = 0; i < frameChecksumBytes; ++i)
        received |= static_cast<uint32_t> (payload[length + i]) << (8 * i);
    payload.resize (length);

    return received == crc32 (payload) ? DeviceResult::ok : DeviceResult::crcMismatch;
}

int readStatus (SerialPort& port, uint16_t& code)
{
    if (const int result = readHead (port, code); result != DeviceResult::ok)
        return result;

    uint16_t length = 0;
    if (const int result = readLittleEndian16 (port, length); result != DeviceResult::ok)
        return result;
    return length == 0 ? DeviceResult::ok : DeviceResult::badFrame;
}
