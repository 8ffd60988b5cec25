#pragma once

// A simulated PrynTrigger on a pseudo-terminal.
//
// The simulator opens a pseudo-terminal, sets its slave side raw and links it as
// <dataFolder>/ports/COMn, where the application looks for its COM ports. A worker
// thread reads the frames the application writes, answers them as the device does,
// and keeps records of what it received. Faults can be injected into its replies.
//
// The simulator is written on its own from the byte layouts of the protocol; it shares
// no code with the application's device link, so a fault on one side cannot hide behind
// the same fault on the other.
//
// Every public member is safe to call from any thread. The records are copies.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace devicesim
{
// Frame codes from the computer.
namespace command
{
constexpr std::uint16_t audioData = 0x1100;
constexpr std::uint16_t trackData = 0x1101;
constexpr std::uint16_t sceneData = 0x1102;
constexpr std::uint16_t enterBootloader = 0x3000;
constexpr std::uint16_t startNewFirmware = 0x3001;
constexpr std::uint16_t confirmFirmwareTransfer = 0x3002;
constexpr std::uint16_t firmwareBlock = 0x3003;
constexpr std::uint16_t firmwareHeader = 0x3004;
constexpr std::uint16_t firmwareInfo = 0x3005;
constexpr std::uint16_t probe = 0x4000;
} // namespace command

// Frame codes from the device.
namespace response
{
constexpr std::uint16_t ack = 0x2000;
constexpr std::uint16_t bootloaderMode = 0x5000;
constexpr std::uint16_t applicationMode = 0x5001;
} // namespace response

enum class Mode
{
    application, // probe answered with 0x5001
    bootloader   // probe answered with 0x5000
};

struct FirmwareInfo
{
    std::uint16_t versionMajor = 1;
    std::uint16_t versionMinor = 3;
    std::uint32_t imageSize = 0;
    std::uint32_t checksum = 0;

    bool operator== (const FirmwareInfo& other) const;
    bool operator!= (const FirmwareInfo& other) const { return ! (*this == other); }
};

// One faulty behaviour, applied to the replies of matching commands. A fault counts the
// commands that match it (its code, or every code for 0) and fires for the n-th of them
// and the (times - 1) matching ones after it; times 0 means every one from the n-th on.
// When several faults fire for one command, the first one added applies. Kinds that
// change a reply do nothing to a command that gets none (enterBootloader, startNewFirmware,
// unknown codes, a silent device); rawReply and vanish always act.
struct Fault
{
    enum class Kind
    {
        noReply,         // the command is taken but not answered
        wrongCode,       // the reply carries `replyCode` instead of its own code
        corruptChecksum, // the checksum of a reply with payload is wrong (status replies have none)
        stallAfter,      // only the first `byteCount` bytes of the reply are sent
        noiseBefore,     // `bytes` are sent before the reply
        payloadSize,     // the reply's payload is cut or zero-extended to `byteCount` bytes,
                         // with a matching checksum
        rawReply,        // `bytes` are sent instead of the reply
        vanish,          // the device is unplugged on receipt: no reply, link removed, port
                         // closed; it stays away until plug()
        late             // the reply is unchanged but comes `delay` late
    };

    Kind kind = Kind::noReply;
    std::uint16_t command = 0; // 0: any command
    int nth = 1;
    int times = 1;
    std::uint16_t replyCode = 0;
    std::size_t byteCount = 0;
    std::vector<std::uint8_t> bytes;
    // A reply (as the kind leaves it) goes out this long after the command arrived. The
    // device is busy meanwhile: it takes no further command until then, and its replies to
    // commands that arrived meanwhile follow right behind, in the same write.
    std::chrono::milliseconds delay { 0 };
    // When not zero, the reply goes out a byte at a time, this long apart (from `delay`
    // after the command on), as from a device or adapter that dribbles. The device is busy
    // until its last byte has gone; when the computer closes the port first, the rest of
    // the reply is dropped.
    std::chrono::milliseconds bytePeriod { 0 };

    static Fault noReply (std::uint16_t command);
    static Fault wrongCode (std::uint16_t command, std::uint16_t replyCode);
    static Fault corruptChecksum (std::uint16_t command);
    static Fault stallAfter (std::uint16_t command, std::size_t byteCount);
    static Fault noiseBefore (std::uint16_t command, std::vector<std::uint8_t> noise);
    static Fault payloadSize (std::uint16_t command, std::size_t size);
    static Fault rawReply (std::uint16_t command, std::vector<std::uint8_t> reply);
    static Fault vanish (std::uint16_t command);
    static Fault late (std::uint16_t command, std::chrono::milliseconds delay);

    // Fires first at the n-th matching command (1 = the first).
    Fault onNth (int n) const;
    // Fires for this many matching commands in a row; 0 = for ever.
    Fault repeated (int count) const;
    // Its reply comes this long after the command (see `delay`).
    Fault after (std::chrono::milliseconds delay) const;
    // Its reply comes a byte at a time, this long apart (see `bytePeriod`).
    Fault paced (std::chrono::milliseconds bytePeriod) const;
};

struct Options
{
    // The folder whose ports/ subfolder receives the link (created when missing).
    std::filesystem::path dataFolder;
    // The link is ports/COM<comNumber>.
    int comNumber = 1;
    Mode mode = Mode::application;
    // Reported by the firmware information reply.
    FirmwareInfo firmware;
    // false: the device answers nothing at all, like an unrelated serial device on the
    // port. It still reads and records every frame.
    bool answerProbe = true;
    // false: every command is answered except the firmware information request.
    bool answerFirmwareInfo = true;
    // After enterBootloader or startNewFirmware the port is gone for this long.
    std::chrono::milliseconds rebootDelay { 500 };
    // COM number of the bootloader's port; 0: the same number as in application mode.
    int bootloaderComNumber = 0;
    // When set, one JSON object per line for everything received and done. The stream
    // must outlive the simulator; it is written from the simulator's thread.
    std::ostream* log = nullptr;
    // Faults in force from the start, before the link appears (addFault adds more later).
    std::vector<Fault> faults;
    // A frame that stops arriving for this long is given up, and the search for the sync
    // word goes on after its first byte (the computer writes whole frames at once).
    std::chrono::milliseconds frameGap { 250 };
};

// A track as the device assembled it: the audio chunks received for its id since the last
// chunk at position 0, completed by its track record.
struct TrackRecord
{
    std::int32_t id = 0;
    std::uint32_t frameCount = 0;
    std::uint32_t announcedCrc = 0;
    // CRC-32 of the first frameCount frames received (8 bytes a frame).
    std::uint32_t computedCrc = 0;
    std::string name;
    // The 16-byte name field ends in a zero byte and is zero after the name.
    bool nameFieldValid = true;
    // Chunk positions in the order received (units of 512 bytes).
    std::vector<std::uint32_t> chunkPositions;
    // Every byte received after the first frameCount frames is zero.
    bool paddingIsZero = true;
    // The first frameCount frames (fewer when less audio arrived).
    std::vector<float> left;
    std::vector<float> right;

    bool crcMatches() const { return computedCrc == announcedCrc; }
};

struct SceneEntry
{
    std::uint16_t trackId = 0;
    std::uint8_t threshold = 0;
    std::uint8_t sensitivity = 0;
    float gain = 0.0f;
};

struct SceneRecord
{
    std::int32_t index = 0;
    std::string name;
    bool nameFieldValid = true;
    std::array<SceneEntry, 3> entries {}; // IR sensor, Pad 1, Pad 2
};

// One firmware transfer, opened by a firmware header (or by a block without one).
struct FirmwareTransfer
{
    std::optional<FirmwareInfo> header;
    bool headerChecksumOk = false;   // the header's last four bytes are the CRC-32 of the rest
    bool headerZeroFilled = false;   // bytes 12 to 507 of the header are zero
    Mode mode = Mode::bootloader;    // the device's mode when the transfer began
    std::vector<std::uint32_t> blockOffsets;
    // The image as received: every block placed at its offset, 8,192 bytes each.
    std::vector<std::uint8_t> image;
    // Blocks cover the announced size and its CRC-32 equals the announced checksum.
    bool imageChecksumMatches = false;
    bool confirmed = false;          // confirmFirmwareTransfer received afterwards
    bool started = false;            // startNewFirmware received afterwards
};

class Simulator
{
public:
    // Opens the pseudo-terminal and creates the link before it returns.
    // Throws std::runtime_error when that fails (for example when ports/COMn exists and
    // is not a stale link) and std::invalid_argument for a negative COM number.
    explicit Simulator (Options options);
    // Stops the thread, removes the link and closes the pseudo-terminal.
    ~Simulator();

    Simulator (const Simulator&) = delete;
    Simulator& operator= (const Simulator&) = delete;

    // "COM3" while plugged in, "" while away.
    std::string portName() const;
    // The slave device path ("/dev/pts/N") while plugged in, "" while away.
    std::string ttyPath() const;
    bool isPlugged() const;
    // The current mode; while away, the mode the device comes back in.
    Mode mode() const;
    // What the firmware information reply reports now.
    FirmwareInfo firmware() const;

    // Removes the link and closes the pseudo-terminal; cancels a pending return from a
    // reboot. Does nothing when already away.
    void unplug();
    // Comes back on a fresh pseudo-terminal under COM<comNumber>, or under the last
    // number. Does nothing when already plugged in. Throws std::runtime_error on failure.
    void plug (std::optional<int> comNumber = std::nullopt);

    void addFault (Fault fault);
    void clearFaults();

    // Records, in the order received.
    std::vector<TrackRecord> tracks() const;
    std::vector<SceneRecord> scenes() const;
    std::vector<FirmwareTransfer> firmwareTransfers() const;
    // The code of every well-formed frame received, in order.
    std::vector<std::uint16_t> commands() const;
    std::size_t commandCount (std::uint16_t code) const;
    std::size_t trackCount() const;
    std::size_t sceneCount() const;
    // Frames dropped for a wrong checksum or a payload size the command cannot have.
    std::size_t rejectedFrames() const;
    // Every byte taken from the line since the simulator was made.
    std::size_t bytesReceived() const;
    // Forgets every record and the command log (faults stay).
    void clear();

    // Returns once condition() is true, or false after the time-out. The condition is
    // evaluated on the calling thread, after every change of the simulator's state and
    // at least every 20 ms, so it may also look at things outside the simulator.
    bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state;
};

std::string toString (Mode mode);

// CRC-32 (zlib) of a byte range, for building frames in tests.
std::uint32_t crc32 (const std::uint8_t* data, std::size_t size);
std::uint32_t crc32 (const std::vector<std::uint8_t>& bytes);

// A complete frame: sync word, code, length, payload and, when there is a payload, its
// CRC-32; all little-endian.
std::vector<std::uint8_t> makeFrame (std::uint16_t code, const std::vector<std::uint8_t>& payload = {});
} // namespace devicesim
