#pragma once

#include "device/DeviceResult.h"
#include "platform/SerialBackend.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One COM port, opened at 38400 baud, 8 data bits, no parity, one stop bit, for the
// exclusive use of this object. Create it with std::make_unique, open it once, exchange
// frames, destroy it (which closes the port). Every operation takes the object's lock for
// its whole duration and returns a DeviceResult value; nothing throws.
class SerialPort
{
public:
    // Takes the name (COM1 to COM128); opens nothing.
    explicit SerialPort (std::string portName);
    // Closes the port when it is open; waits for a read or write in progress.
    ~SerialPort();

    SerialPort (const SerialPort&) = delete;
    SerialPort& operator= (const SerialPort&) = delete;
    SerialPort (SerialPort&&) = delete;
    SerialPort& operator= (SerialPort&&) = delete;

    // 1, or notOpen (-1: missing, not a port name, or held by someone else),
    // getCommStateFailed (-2), setCommStateFailed (-3), getCommTimeoutsFailed (-4),
    // setCommTimeoutsFailed (-5). A failed open leaves nothing held.
    int open();

    // 1, or -1 when the port was not open. When the last write did not finish, what it
    // left unsent is dropped rather than waited for.
    int close();

    // Reads and drops everything waiting in the input queue: 1, or 0 when that failed
    // (also when the port is not open).
    int flushInput();

    // One byte: 1, -1 (not open), -3 (read failed), -6 (nothing within about 1,001 ms).
    int readByte (uint8_t& out);

    // As readByte, but gives up waiting at the deadline when that comes first.
    int readByte (uint8_t& out, std::chrono::steady_clock::time_point deadline);

    // Exactly count bytes with one read request that waits at most count + 1,000 ms:
    // 1, -1, -3, or -6 when fewer arrived (those that did are in the buffer).
    int read (void* buffer, int count);

    // All bytes with one write request that gives up after size + 100 ms:
    // 1, 0 (failed or short; the rest is not sent again), -1 (not open).
    int write (std::vector<uint8_t> bytes);

    // As write, for bytes that the caller keeps (a frame built in place is not copied).
    int write (const uint8_t* bytes, std::size_t size);

private:
    std::recursive_mutex mutex;
    std::string portName;
    int32_t baudRate;
    platform::SerialHandle handle = platform::invalidSerialHandle;
    // The last write failed or timed out: bytes of it may still wait to go out.
    bool outputUnfinished = false;

    // Bytes that had already arrived when readByte asked the system for one: replies are
    // read a byte at a time, and one request per byte would dominate a transfer's cost.
    // They count as waiting input (flushInput drops them).
    std::array<uint8_t, 64> readAhead {};
    std::size_t readAheadStart = 0;
    std::size_t readAheadEnd = 0;
    // The last look at the input found nothing more waiting, so the next byte is awaited
    // rather than asked for (a reply cannot be there yet).
    bool inputDrained = false;
};

// The names of the COM ports that exist (COM1 to COM128), in ascending numeric order.
// A port is listed whether or not someone holds it and whether or not a device answers.
std::vector<std::string> listSerialPorts();
