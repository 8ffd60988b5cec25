#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The Linux side of a COM port: names, device paths, exclusive opening, raw line settings
// and reads and writes with total time-outs. The device link builds SerialPort on this.
namespace platform
{
// Port names are "COM" followed by 1 to 128 in decimal, without leading zeros.
constexpr int firstSerialPortNumber = 1;
constexpr int lastSerialPortNumber = 128;

// The number n of the name "COMn", or nothing when the name is not a port name.
std::optional<int> serialPortNumber (const std::string& portName);

// With this environment variable set to 1, only the entries of the ports folder are ports:
// the automatic mapping below is off, and no /dev/ttyACM* or /dev/ttyUSB* is looked at.
// The tests run so, to stay off whatever serial devices the machine has.
constexpr const char* portsFolderOnlyVariable = "KOLVEX_PORTS_FOLDER_ONLY";

// The device path of a port name: the entry ports/COMn of the data folder when that entry
// exists (normally a symbolic link to a tty), otherwise COM1-COM64 -> /dev/ttyACM0-63 and
// COM65-COM128 -> /dev/ttyUSB0-63 (nothing with the mapping off). Nothing for a name that
// is not a port name.
std::optional<std::filesystem::path> serialDevicePath (const std::string& portName);

// The port names whose device path exists, in ascending numeric order (COM2 before COM10).
// Reads the ports folder and /dev once each, so calling it every second is cheap.
std::vector<std::string> existingSerialPorts();

// As existingSerialPorts, with the given folders in place of the data folder's ports folder
// and /dev; with an empty device folder, the ports folder alone.
std::vector<std::string> existingSerialPortsIn (const std::filesystem::path& portsFolder,
                                                const std::filesystem::path& deviceFolder);

// An open port: a file descriptor, or invalidSerialHandle.
using SerialHandle = int;
constexpr SerialHandle invalidSerialHandle = -1;

enum class SerialOpenStatus
{
    opened,
    cannotOpen,          // no such port, not a port name, or someone else holds it
    getLineStateFailed,  // the line settings cannot be read
    setLineStateFailed,  // the changed line settings are refused
    getTimeoutsFailed,   // the read settings cannot be read back
    setTimeoutsFailed    // the read settings are refused
};

struct SerialOpenResult
{
    SerialOpenStatus status = SerialOpenStatus::cannotOpen;
    SerialHandle handle = invalidSerialHandle; // valid only with SerialOpenStatus::opened
};

// Opens the port for exclusive use (flock and TIOCEXCL) in raw binary mode, 8 data bits,
// no parity, one stop bit, receiver on, modem lines ignored, at the given baud rate.
// Hardware flow control stays as the driver reports it; software flow control is turned
// off, since XON/XOFF bytes occur in binary frames and would be swallowed.
// On every failure nothing stays open.
SerialOpenResult openSerialPort (const std::string& portName, int baudRate);

// Closes the port. With discardOutput, bytes still waiting to go out are dropped first:
// a driver would otherwise hold the close until they had gone (30 s by default) when the
// far end has stopped reading.
void closeSerialPort (SerialHandle handle, bool discardOutput = false);

enum class SerialTransfer
{
    complete,  // every byte was transferred
    timedOut,  // the time-out passed first
    failed     // the system reported an error, or the port went away
};

// Whether a read may find its bytes waiting already, or the caller last found the input
// empty and the bytes are still to come (awaiting a reply): then the read waits for them
// before asking, as asking at once would only be told to wait. Either way it takes what
// has arrived; only the number of system requests differs.
enum class SerialInput
{
    mayBeWaiting,
    expectedLater
};

// Reads count bytes, waiting at most count + 1000 ms in total (no limit between bytes).
// Up to capacity bytes (at least count) are taken when they have already arrived, so a
// caller can read ahead without waiting for more. received tells how many arrived, also
// when the result is not complete.
SerialTransfer readSerial (SerialHandle handle, void* buffer, std::size_t count, std::size_t capacity,
                           std::size_t& received);

// As readSerial, but waits no later than the deadline (on the steady clock) instead.
SerialTransfer readSerialUntil (SerialHandle handle, void* buffer, std::size_t count, std::size_t capacity,
                                std::size_t& received, std::chrono::steady_clock::time_point deadline,
                                SerialInput input = SerialInput::mayBeWaiting);

// Writes all count bytes, giving up after count + 100 ms. written tells how many went out.
SerialTransfer writeSerial (SerialHandle handle, const void* bytes, std::size_t count, std::size_t& written);

// The number of bytes waiting in the input queue, or nothing when it cannot be asked.
std::optional<std::size_t> serialInputCount (SerialHandle handle);
} // namespace platform
