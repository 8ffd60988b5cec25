/*
 * Wraps one platform serial handle behind a recursive mutex, turning the backend's open statuses
 * and transfer outcomes into DeviceResult values. readByte fills a 64-byte read-ahead buffer with
 * one system read and serves the following bytes from it; read empties that buffer before asking
 * the system for the rest, so both readers see bytes in arrival order. The inputDrained flag
 * records whether the last look found the input empty and chooses how the backend waits for the
 * next byte. close and flushInput discard the read-ahead, and close passes on whether the last
 * write finished.
 */
#include "device/SerialPort.h"

#include <algorithm>
#include <array>
#include <utility>

// The handle starts invalid, so nothing is held until open succeeds.
SerialPort::SerialPort (std::string name)
    : portName (std::move (name)), baudRate (38400)
{
}

SerialPort::~SerialPort()
{
    // On a port never opened this returns -1, which the destructor ignores.
    close();
}

int SerialPort::open()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (handle != platform::invalidSerialHandle)
        return DeviceResult::notOpen; // held already, by this object: the same answer as for any held port

    const auto result = platform::openSerialPort (portName, baudRate);
    switch (result.status)
    {
        case platform::SerialOpenStatus::opened:
            handle = result.handle;
            return DeviceResult::ok;
        case platform::SerialOpenStatus::cannotOpen:         return DeviceResult::notOpen;
        case platform::SerialOpenStatus::getLineStateFailed: return DeviceResult::getCommStateFailed;
        case platform::SerialOpenStatus::setLineStateFailed: return DeviceResult::setCommStateFailed;
        case platform::SerialOpenStatus::getTimeoutsFailed:  return DeviceResult::getCommTimeoutsFailed;
        case platform::SerialOpenStatus::setTimeoutsFailed:  return DeviceResult::setCommTimeoutsFailed;
    }
    // Reached only for a status outside the listed cases; reported like a port that cannot be
    // opened.
    return DeviceResult::notOpen;
}

int SerialPort::close()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (handle == platform::invalidSerialHandle)
        return DeviceResult::notOpen;
    // The flag tells the backend whether bytes of a failed or timed-out write may still be
    // pending.
    platform::closeSerialPort (handle, outputUnfinished);
    handle = platform::invalidSerialHandle;
    outputUnfinished = false;
    // Dropping the read-ahead and the drained hint means a reopened port neither serves stale
    // bytes nor assumes its input is empty.
    readAheadStart = readAheadEnd = 0;
    inputDrained = false;
    return DeviceResult::ok;
}

int SerialPort::flushInput()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (handle == platform::invalidSerialHandle)
        return DeviceResult::writeFailed;
    // Bytes already taken ahead count as waiting input, so they are dropped first.
    readAheadStart = readAheadEnd = 0;

    std::array<uint8_t, 256> scratch {};
    for (;;)
    {
        // An empty optional means the count could not be queried, which is reported as 0.
        const auto waiting = platform::serialInputCount (handle);
        if (! waiting)
            return DeviceResult::writeFailed;
        if (*waiting == 0)
        {
            inputDrained = true;
            return DeviceResult::ok;
        }
        // With 600 bytes waiting this reads 256, 256 and 88, recounting each time, since more may
        // arrive meanwhile.
        const auto piece = static_cast<int> (std::min (*waiting, scratch.size()));
        // This calls the member read while the lock is held; the mutex is recursive so that the
        // second lock succeeds. read clears inputDrained, and the zero count above sets it again.
        if (read (scratch.data(), piece) != DeviceResult::ok)
            return DeviceResult::writeFailed;
    }
}

int SerialPort::readByte (uint8_t& out)
{
    // The maximal deadline leaves only the 1,001 ms cap in readByte as the limit.
    return readByte (out, std::chrono::steady_clock::time_point::max());
}

int SerialPort::readByte (uint8_t& out, std::chrono::steady_clock::time_point deadline)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (handle == platform::invalidSerialHandle)
        return DeviceResult::notOpen;

    if (readAheadStart == readAheadEnd)
    {
        // Wait for one byte as for a read of one (1 + 1,000 ms at most); take whatever else
        // is there already.
        deadline = std::min (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (1001));
        std::size_t received = 0;
        // Asks for at least one byte and takes up to 64, so one system request can serve many
        // later calls.
        const auto outcome = platform::readSerialUntil (handle, readAhead.data(), 1, readAhead.size(), received, deadline,
                                                        inputDrained ? platform::SerialInput::expectedLater
                                                                     : platform::SerialInput::mayBeWaiting);
        if (outcome != platform::SerialTransfer::complete)
        {
            // A time-out proves the input empty; a failure leaves that unknown, so the next wait
            // treats input as possibly waiting.
            inputDrained = outcome == platform::SerialTransfer::timedOut;
            return outcome == platform::SerialTransfer::timedOut ? DeviceResult::timeout : DeviceResult::readFailed;
        }
        readAheadStart = 0;
        readAheadEnd = received;
        // A full buffer means more may still wait: 64 of 64 leaves the flag false, while 10 of 64
        // sets it.
        inputDrained = received < readAhead.size();
    }
    out = readAhead[readAheadStart++];
    return DeviceResult::ok;
}

int SerialPort::read (void* buffer, int count)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (handle == platform::invalidSerialHandle)
        return DeviceResult::notOpen;
    // A negative count is refused rather than converted to a huge size.
    if (count < 0)
        return DeviceResult::readFailed;
    if (count == 0)
        return DeviceResult::ok;

    // What readByte took ahead comes first.
    auto* bytes = static_cast<uint8_t*> (buffer);
    // With 5 bytes ahead and count 12, five are copied here and the system is asked for the other
    // 7 at bytes + 5.
    const auto ahead = std::min (readAheadEnd - readAheadStart, static_cast<std::size_t> (count));
    std::copy_n (readAhead.begin() + static_cast<std::ptrdiff_t> (readAheadStart), ahead, bytes);
    readAheadStart += ahead;
    const auto rest = static_cast<std::size_t> (count) - ahead;
    if (rest == 0)
        return DeviceResult::ok;

    // A bulk read does not show whether more input waits, so the drained hint is cleared.
    inputDrained = false;
    std::size_t received = 0;
    // Minimum and maximum are both rest: only exactly rest bytes count as complete.
    switch (platform::readSerial (handle, bytes + ahead, rest, rest, received))
    {
        case platform::SerialTransfer::complete: return DeviceResult::ok;
        case platform::SerialTransfer::timedOut: return DeviceResult::timeout;
        case platform::SerialTransfer::failed:   return DeviceResult::readFailed;
    }
    return DeviceResult::readFailed;
}

int SerialPort::write (std::vector<uint8_t> bytes)
{
    return write (bytes.data(), bytes.size());
}

int SerialPort::write (const uint8_t* bytes, std::size_t size)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    if (handle == platform::invalidSerialHandle)
        return DeviceResult::notOpen;

    std::size_t written = 0;
    const auto outcome = platform::writeSerial (handle, bytes, size, written);
    // Set from the outcome alone: a complete but short write leaves it false yet still returns 0
    // below.
    outputUnfinished = outcome != platform::SerialTransfer::complete;
    return outcome == platform::SerialTransfer::complete && written == size ? DeviceResult::ok
                                                                            : DeviceResult::writeFailed;
}

std::vector<std::string> listSerialPorts()
{
    return platform::existingSerialPorts();
}
