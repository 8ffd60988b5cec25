#pragma once

// The integer result of every port, frame and command operation of the device link.
// The values are shown to the user inside status texts, so they never change.
namespace DeviceResult
{
inline constexpr int ok = 1;
// A write failed or was short; from SerialPort::flushInput: the input was not emptied.
inline constexpr int writeFailed = 0;
// The port is not open; from SerialPort::open: it cannot be opened (missing, or held by someone else).
inline constexpr int notOpen = -1;
// Only from SerialPort::open: the port's line settings cannot be read.
inline constexpr int getCommStateFailed = -2;
// From SerialPort::open: the changed line settings are refused.
inline constexpr int setCommStateFailed = -3;
// From reads: the read request failed (for example the device went away). Same value as above.
inline constexpr int readFailed = -3;
// Only from SerialPort::open: the port's read settings cannot be read back.
inline constexpr int getCommTimeoutsFailed = -4;
// Only from SerialPort::open: the port's read settings are refused.
inline constexpr int setCommTimeoutsFailed = -5;
// An awaited byte did not arrive within the read time-out (about one second a byte).
inline constexpr int timeout = -6;
// A sync byte after the first did not match; in the commands also: the reply's code or
// payload size was not the one required.
inline constexpr int badFrame = -7;
// The checksum received after a payload differs from the payload's crc32.
inline constexpr int crcMismatch = -8;
} // namespace DeviceResult
