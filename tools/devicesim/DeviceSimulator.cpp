/*
 * Simulates a serial device on a Linux pseudo-terminal, published as a COMn symbolic link under
 * the data folder. It decodes framed commands from the computer, records the tracks, scenes and
 * firmware transfers they carry, and answers with frames that configured faults may distort, delay
 * or withhold. One worker thread owns the terminal descriptors and polls an eventfd, an inotify
 * watch and the master side. Public calls reach the worker by queuing packaged tasks and
 * signalling the eventfd. Records shared with callers sit under State::mutex, and each change
 * bumps a version so waitUntil can wake. Commands that reboot unplug the line and schedule a
 * re-plug after the reboot delay.
 */
#include "tools/devicesim/DeviceSimulator.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace devicesim
{
namespace
{
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Every frame begins with these four bytes; findSync searches the input for them.
constexpr std::uint8_t syncWord[4] = { 0x67, 0x45, 0x23, 0x01 };
// The sync word (4 bytes), then a 16-bit code and a 16-bit payload length, both little-endian.
constexpr std::size_t headerSize = 8;
// Audio carried by one audioData chunk. Chunk positions count 512-byte units, so chunks lie back
// to back when positions step by 32.
constexpr std::size_t chunkAudioBytes = 16384;
// Firmware bytes in one firmwareBlock, after its 4-byte byte offset.
constexpr std::size_t blockBytes = 8192;
// Size of a firmwareInfo reply payload: 12 bytes of fields followed by zeros.
constexpr std::size_t infoPayloadBytes = 508;
// The device's memory: audio and firmware beyond these are acknowledged but not kept,
// so that a wild position cannot make the simulator allocate gigabytes.
constexpr std::uint64_t maxTrackBytes = 256u << 20;
constexpr std::uint64_t maxImageBytes = 64u << 20;
// A reply that cannot be written within this time is dropped.
constexpr std::chrono::milliseconds writeTimeout { 1000 };

// Little-endian reads. Callers have already checked the payload length, so p + 1 or p + 3 lies
// inside the buffer.
std::uint16_t get16 (const std::uint8_t* p) { return static_cast<std::uint16_t> (p[0] | (p[1] << 8)); }

std::uint32_t get32 (const std::uint8_t* p)
{
    return static_cast<std::uint32_t> (p[0]) | (static_cast<std::uint32_t> (p[1]) << 8)
           | (static_cast<std::uint32_t> (p[2]) << 16) | (static_cast<std::uint32_t> (p[3]) << 24);
}

// Copies the four bytes into a float with memcpy, which takes the bit pattern without aliasing
// through a pointer cast.
float getFloat (const std::uint8_t* p)
{
    const std::uint32_t bits = get32 (p);
    float value;
    std::memcpy (&value, &bits, sizeof value);
    return value;
}

// Little-endian writes, low byte first, matching get16 and get32.
void put16 (Bytes& out, std::uint16_t v)
{
    out.push_back (static_cast<std::uint8_t> (v & 0xFF));
    out.push_back (static_cast<std::uint8_t> (v >> 8));
}

void put32 (Bytes& out, std::uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back (static_cast<std::uint8_t> ((v >> shift) & 0xFF));
}

// A 16-byte text field: the text up to the first zero byte. Valid when a zero byte ends
// it within the field and everything after it is zero.
std::string decodeText (const std::uint8_t* p, bool& valid)
{
    std::size_t n = 0;
    while (n < 16 && p[n] != 0)
        ++n;
    // Example: "ab" followed by 14 zeros is valid. Sixteen non-zero bytes give n = 16 and are
    // invalid, and so is "ab", 0, "x" followed by zeros.
    valid = n < 16 && std::all_of (p + n, p + 16, [] (std::uint8_t b) { return b == 0; });
    return std::string (reinterpret_cast<const char*> (p), n);
}

// Writes upper-case digits after 0x and always exactly digits of them, dropping higher bits: hex
// (0x12345, 4) gives 0x2345.
std::string hex (std::uint32_t value, int digits)
{
    static const char* const digitChars = "0123456789ABCDEF";
    std::string text = "0x";
    for (int i = digits - 1; i >= 0; --i)
        text += digitChars[(value >> (4 * i)) & 0xF];
    return text;
}

// Names for log lines only; any code not listed logs as unknown.
const char* commandName (std::uint16_t code)
{
    switch (code)
    {
        case command::audioData: return "audioData";
        case command::trackData: return "trackData";
        case command::sceneData: return "sceneData";
        case command::enterBootloader: return "enterBootloader";
        case command::startNewFirmware: return "startNewFirmware";
        case command::confirmFirmwareTransfer: return "confirmFirmwareTransfer";
        case command::firmwareBlock: return "firmwareBlock";
        case command::firmwareHeader: return "firmwareHeader";
        case command::firmwareInfo: return "firmwareInfo";
        case command::probe: return "probe";
        default: return "unknown";
    }
}

// The payload size each command must have; nullopt for codes the device does not know.
std::optional<std::size_t> expectedPayload (std::uint16_t code)
{
    switch (code)
    {
        // The 8 bytes are the track id and the chunk position that come before the audio.
        case command::audioData: return 8 + chunkAudioBytes;
        case command::trackData: return 28;
        case command::sceneData: return 44;
        case command::firmwareBlock: return 4 + blockBytes;
        // Holds 12 bytes of fields, zeros up to 508, then a CRC of those 508 bytes.
        case command::firmwareHeader: return 512;
        case command::enterBootloader:
        case command::startNewFirmware:
        case command::confirmFirmwareTransfer:
        case command::firmwareInfo:
        case command::probe: return 0;
        default: return std::nullopt;
    }
}

const char* faultName (Fault::Kind kind)
{
    switch (kind)
    {
        case Fault::Kind::noReply: return "noReply";
        case Fault::Kind::wrongCode: return "wrongCode";
        case Fault::Kind::corruptChecksum: return "corruptChecksum";
        case Fault::Kind::stallAfter: return "stallAfter";
        case Fault::Kind::noiseBefore: return "noiseBefore";
        case Fault::Kind::payloadSize: return "payloadSize";
        case Fault::Kind::rawReply: return "rawReply";
        case Fault::Kind::vanish: return "vanish";
        case Fault::Kind::late: return "late";
    }
    return "unknown";
}

// ordered_json keeps this key order in the log line; the checksum is logged as 8-digit hex.
nlohmann::ordered_json toJson (const FirmwareInfo& info)
{
    return { { "versionMajor", info.versionMajor },
             { "versionMinor", info.versionMinor },
             { "imageSize", info.imageSize },
             { "checksum", hex (info.checksum, 8) } };
}

// Whether [0, size) is covered by blocks of blockBytes at the given offsets.
bool blocksCover (std::vector<std::uint32_t> offsets, std::uint64_t size)
{
    // The offsets are a copy taken by value, so sorting them leaves the transfer's record in
    // arrival order. The walk extends reached while each block starts at or before it and stops at
    // the first gap. Example: offsets 8192 and 0 with size 16384 reach 16384 and cover it. Offsets
    // 0 and 16384 stop at 8192. Size 0 is always covered.
    std::sort (offsets.begin(), offsets.end());
    std::uint64_t reached = 0;
    for (const auto offset : offsets)
    {
        if (offset > reached)
            break;
        reached = std::max<std::uint64_t> (reached, std::uint64_t { offset } + blockBytes);
    }
    return reached >= size;
}

void updateImageChecksum (FirmwareTransfer& transfer)
{
    // The check starts false and becomes true only when a header exists, the image is long enough,
    // the blocks leave no gap, and the CRC of imageSize bytes equals the header's checksum.
    transfer.imageChecksumMatches = false;
    if (! transfer.header)
        return;
    const std::uint64_t size = transfer.header->imageSize;
    if (size > transfer.image.size() || ! blocksCover (transfer.blockOffsets, size))
        return;
    transfer.imageChecksumMatches = crc32 (transfer.image.data(), static_cast<std::size_t> (size)) == transfer.header->checksum;
}

// Owns one POSIX descriptor and closes it on destruction or reset; -1 means none. It is move-only,
// so each descriptor is closed once.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor (int descriptor) : fd (descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor (FileDescriptor&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    FileDescriptor& operator= (FileDescriptor&& other) noexcept
    {
        // Without this check a self-move would close the descriptor and then keep the closed
        // number.
        if (this != &other)
        {
            reset();
            fd = std::exchange (other.fd, -1);
        }
        return *this;
    }
    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    void reset()
    {
        if (fd >= 0)
            ::close (fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// Reads errno when called, so it must be built right after the failing call, before another call
// can change errno.
std::runtime_error systemError (const std::string& what)
{
    return std::runtime_error (what + ": " + std::strerror (errno));
}
} // namespace

//==============================================================================
bool FirmwareInfo::operator== (const FirmwareInfo& other) const
{
    return versionMajor == other.versionMajor && versionMinor == other.versionMinor
           && imageSize == other.imageSize && checksum == other.checksum;
}

// Each factory sets the kind, the command code it targets (0 targets every code) and its argument.
// The other fields keep a default Fault's values until onNth, repeated, after or paced set them.
Fault Fault::noReply (std::uint16_t code)
{
    Fault f;
    f.kind = Kind::noReply;
    f.command = code;
    return f;
}

Fault Fault::wrongCode (std::uint16_t code, std::uint16_t reply)
{
    Fault f;
    f.kind = Kind::wrongCode;
    f.command = code;
    f.replyCode = reply;
    return f;
}

Fault Fault::corruptChecksum (std::uint16_t code)
{
    Fault f;
    f.kind = Kind::corruptChecksum;
    f.command = code;
    return f;
}

Fault Fault::stallAfter (std::uint16_t code, std::size_t byteCount)
{
    Fault f;
    f.kind = Kind::stallAfter;
    f.command = code;
    f.byteCount = byteCount;
    return f;
}

Fault Fault::noiseBefore (std::uint16_t code, std::vector<std::uint8_t> noise)
{
    Fault f;
    f.kind = Kind::noiseBefore;
    f.command = code;
    f.bytes = std::move (noise);
    return f;
}

Fault Fault::payloadSize (std::uint16_t code, std::size_t size)
{
    Fault f;
    f.kind = Kind::payloadSize;
    f.command = code;
    f.byteCount = size;
    return f;
}

Fault Fault::rawReply (std::uint16_t code, std::vector<std::uint8_t> reply)
{
    Fault f;
    f.kind = Kind::rawReply;
    f.command = code;
    f.bytes = std::move (reply);
    return f;
}

Fault Fault::vanish (std::uint16_t code)
{
    Fault f;
    f.kind = Kind::vanish;
    f.command = code;
    return f;
}

// late stores its delay in the same field as after, so both hold the reply back the same way.
Fault Fault::late (std::uint16_t code, std::chrono::milliseconds delay)
{
    Fault f;
    f.kind = Kind::late;
    f.command = code;
    f.delay = delay;
    return f;
}

Fault Fault::onNth (int n) const
{
    Fault f = *this;
    f.nth = n;
    return f;
}

Fault Fault::repeated (int count) const
{
    Fault f = *this;
    f.times = count;
    return f;
}

Fault Fault::after (std::chrono::milliseconds wait) const
{
    Fault f = *this;
    f.delay = wait;
    return f;
}

Fault Fault::paced (std::chrono::milliseconds period) const
{
    Fault f = *this;
    f.bytePeriod = period;
    return f;
}

std::string toString (Mode mode) { return mode == Mode::application ? "application" : "bootloader"; }

std::uint32_t crc32 (const std::uint8_t* data, std::size_t size)
{
    // zlib's crc32 takes a uInt length, so longer buffers go in pieces no longer than its maximum,
    // with the running CRC carried from piece to piece. The start value comes from calling it with
    // Z_NULL.
    uLong crc = ::crc32 (0L, Z_NULL, 0);
    while (size > 0)
    {
        const auto piece = static_cast<uInt> (std::min<std::size_t> (size, std::numeric_limits<uInt>::max()));
        crc = ::crc32 (crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t> (crc);
}

std::uint32_t crc32 (const std::vector<std::uint8_t>& bytes) { return crc32 (bytes.data(), bytes.size()); }

std::vector<std::uint8_t> makeFrame (std::uint16_t code, const std::vector<std::uint8_t>& payload)
{
    // The header holds the length in 16 bits, hence the limit.
    if (payload.size() > 0xFFFF)
        throw std::invalid_argument ("a frame payload holds at most 65,535 bytes");
    Bytes frame (std::begin (syncWord), std::end (syncWord));
    put16 (frame, code);
    put16 (frame, static_cast<std::uint16_t> (payload.size()));
    frame.insert (frame.end(), payload.begin(), payload.end());
    // An empty payload gets no CRC, so a status reply is exactly the 8-byte header.
    if (! payload.empty())
        put32 (frame, crc32 (payload));
    return frame;
}

//==============================================================================
struct Simulator::State
{
    explicit State (Options o) : options (std::move (o)) {}

    // Counts the commands that match the fault. It fires on the nth match and the times - 1
    // matches after it, or on every match from the nth when times is 0 or less. Example: with nth
    // 2 and times 3 it fires when seen is 2, 3 and 4.
    struct FaultSlot
    {
        Fault fault;
        int seen = 0;

        bool fires() const
        {
            if (seen < fault.nth)
                return false;
            return fault.times <= 0 || seen < fault.nth + fault.times;
        }
    };

    // Audio gathered from audioData chunks until a trackData for the same id takes it.
    struct PendingTrack
    {
        Bytes audio;
        std::vector<std::uint32_t> positions;
    };

    // A re-plug scheduled by a reboot: the port number and the time it comes back.
    struct Return
    {
        Clock::time_point when;
        int comNumber;
    };

    struct LateReply
    {
        Bytes bytes;
        Clock::time_point when;
    };

    // A reply sent one byte per period; sent counts the bytes already written, and next is when
    // the following byte is due.
    struct PacedReply
    {
        Bytes bytes;
        std::size_t sent = 0;
        Clock::time_point next;
        std::chrono::milliseconds period;
    };

    const Options options;

    // Guarded by mutex: everything the public accessors read.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Bumped by touch on every change, so waitUntil can tell that something changed.
    std::uint64_t version = 0;
    Mode mode = Mode::application;
    FirmwareInfo firmware;
    // After a reboot, unplugNow clears portName, but this keeps the number for the return.
    int comNumber = 1;            // current, or last while away
    int applicationComNumber = 1; // where startNewFirmware brings the device back
    bool plugged = false;
    std::string portName;
    std::string ttyPath;
    std::vector<FaultSlot> faults;
    std::vector<TrackRecord> tracks;
    std::vector<SceneRecord> scenes;
    std::vector<FirmwareTransfer> transfers;
    std::vector<std::uint16_t> commandLog;
    // Counts frames refused for a bad CRC or a wrong payload length.
    std::size_t rejected = 0;
    std::size_t bytesTaken = 0;
    // Keyed by track id, so several tracks can be in flight at once.
    std::map<std::int32_t, PendingTrack> pendingTracks;
    std::optional<Return> pendingReturn;

    // The worker's own (and the constructor's, before the worker starts).
    FileDescriptor master;
    FileDescriptor slave;
    FileDescriptor watcher;
    fs::path linkPath;
    // input holds the bytes read from master, and inputStart marks the first one not yet used.
    // Used bytes are dropped in bulk rather than after each frame.
    Bytes input;
    std::size_t inputStart = 0;
    // When bytes last arrived; checkTimers measures frameGap from it.
    Clock::time_point lastInput;
    bool stopping = false;
    // A reply held back or paced by a fault: until it has gone out the device takes no
    // command.
    std::optional<LateReply> lateReply;
    std::optional<PacedReply> pacedReply;
    // While set, replies are collected here and written together.
    Bytes* batch = nullptr;

    // Requests handed to the worker.
    std::mutex requestMutex;
    std::deque<std::packaged_task<void()>> requests;
    // An eventfd; writing to it wakes the worker's poll.
    FileDescriptor wake;
    std::thread thread;

    //--------------------------------------------------------------------------
    bool busy() const { return lateReply.has_value() || pacedReply.has_value(); }

    // Every change to shared state calls this under mutex, so waiters see each change.
    void touch() // with mutex held
    {
        ++version;
        changed.notify_all();
    }

    void log (const nlohmann::ordered_json& event) const
    {
        // Each event is one JSON line, and invalid UTF-8 in decoded names is replaced rather than
        // thrown. Without a log stream nothing is written.
        if (options.log == nullptr)
            return;
        *options.log << event.dump (-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        options.log->flush();
    }

    template <typename Function>
    void runOnWorker (Function function)
    {
        // Queues the task, wakes the worker through the eventfd and blocks on the future until the
        // task has run. An exception thrown by the task is rethrown here by get(). Called on the
        // worker thread itself it would wait for itself forever.
        std::packaged_task<void()> task (std::move (function));
        auto done = task.get_future();
        {
            std::lock_guard<std::mutex> lock (requestMutex);
            requests.push_back (std::move (task));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wake.get(), &one, sizeof one);
        done.get();
    }

    //--------------------------------------------------------------------------
    void plugNow (int number)
    {
        // Already plugged: nothing to do.
        if (master)
            return;

        const fs::path ports = options.dataFolder / "ports";
        std::error_code error;
        fs::create_directories (ports, error);
        if (error)
            throw std::runtime_error ("cannot create " + ports.string() + ": " + error.message());

        // Number 3, for example, gives ports/COM3.
        const fs::path link = ports / ("COM" + std::to_string (number));
        const auto status = fs::symlink_status (link, error);
        if (fs::exists (status))
        {
            // A link left by a simulator that was killed may be replaced; anything else
            // belongs to someone else.
            if (fs::is_symlink (status) && ! fs::exists (link, error))
                fs::remove (link, error);
            else
                throw std::runtime_error (link.string() + " exists already");
        }

        // Non-blocking so readMaster and write drain until EAGAIN instead of stalling the loop.
        FileDescriptor newMaster (::open ("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (! newMaster)
            throw systemError ("cannot open /dev/ptmx");
        // The slave side cannot be opened until the pseudo-terminal is granted and unlocked.
        if (::grantpt (newMaster.get()) != 0 || ::unlockpt (newMaster.get()) != 0)
            throw systemError ("cannot unlock the pseudo-terminal");
        char name[128] = {};
        if (::ptsname_r (newMaster.get(), name, sizeof name) != 0)
            throw systemError ("cannot name the pseudo-terminal");

        // The simulator keeps the slave open itself: its settings then survive the
        // computer's closes, and the simulator can undo what a close leaves behind.
        FileDescriptor newSlave (::open (name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (! newSlave)
            throw systemError (std::string ("cannot open ") + name);
        termios settings {};
        if (::tcgetattr (newSlave.get(), &settings) != 0)
            throw systemError ("cannot read the line settings");
        ::cfmakeraw (&settings);
        ::cfsetispeed (&settings, B38400);
        ::cfsetospeed (&settings, B38400);
        settings.c_cflag |= CLOCAL | CREAD;
        if (::tcsetattr (newSlave.get(), TCSANOW, &settings) != 0)
            throw systemError ("cannot set the line settings");

        // inotify reports IN_CLOSE whenever any process closes the slave path; readWatcher uses
        // this to notice that the computer closed the port.
        FileDescriptor newWatcher (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC));
        if (! newWatcher || ::inotify_add_watch (newWatcher.get(), name, IN_CLOSE) < 0)
            throw systemError ("cannot watch the pseudo-terminal");

        Mode nowMode;
        {
            // The link and the state change together: whoever sees the link sees the
            // simulator plugged in.
            std::lock_guard<std::mutex> lock (mutex);
            fs::create_symlink (name, link, error);
            if (error)
                throw std::runtime_error ("cannot create " + link.string() + ": " + error.message());

            master = std::move (newMaster);
            slave = std::move (newSlave);
            watcher = std::move (newWatcher);
            linkPath = link;
            input.clear();
            inputStart = 0;
            plugged = true;
            comNumber = number;
            // Only a port taken in application mode becomes the one startNewFirmware returns to; a
            // bootloader port never replaces it.
            if (mode == Mode::application)
                applicationComNumber = number;
            portName = "COM" + std::to_string (number);
            ttyPath = name;
            // A plug, whether requested or scheduled, cancels any pending return.
            pendingReturn.reset();
            nowMode = mode;
            touch();
        }
        log ({ { "event", "plugged" }, { "port", "COM" + std::to_string (number) }, { "tty", name }, { "mode", toString (nowMode) } });
    }

    void unplugNow (const char* reason)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            // Cleared even when already unplugged, so an unplug during a reboot keeps the device
            // away.
            pendingReturn.reset();
        }
        if (! master)
            return;

        std::string port;
        {
            // The link, the line and the state go together: whoever sees the hang-up or
            // the missing link sees the simulator unplugged.
            std::lock_guard<std::mutex> lock (mutex);
            std::error_code error;
            // Remove the link only while it still names this simulator's terminal.
            if (fs::read_symlink (linkPath, error) == fs::path (ttyPath))
                fs::remove (linkPath, error);

            watcher.reset();
            slave.reset();
            master.reset(); // hangs up the computer's side
            input.clear();
            inputStart = 0;
            // Held or paced replies belonged to the closed line and are dropped.
            lateReply.reset();
            pacedReply.reset();

            port = portName;
            plugged = false;
            portName.clear();
            ttyPath.clear();
            touch();
        }
        log ({ { "event", "unplugged" }, { "port", port }, { "reason", reason } });
    }

    // The bootloader takes bootloaderComNumber, or the current number when that option is 0, and
    // application mode returns to applicationComNumber. Example: application on COM3 with
    // bootloaderComNumber 5 reboots onto COM5 and later comes back on COM3.
    void reboot (Mode into, const char* reason)
    {
        int number;
        {
            std::lock_guard<std::mutex> lock (mutex);
            mode = into;
            if (into == Mode::bootloader)
                number = options.bootloaderComNumber != 0 ? options.bootloaderComNumber : comNumber;
            else
                number = applicationComNumber;
        }
        // unplugNow clears pendingReturn, so the return must be set after it.
        unplugNow (reason);
        std::lock_guard<std::mutex> lock (mutex);
        pendingReturn = Return { Clock::now() + options.rebootDelay, number };
        touch();
    }

    //--------------------------------------------------------------------------
    void run()
    {
        while (! stopping)
        {
            pollfd fds[3] = {};
            nfds_t count = 0;
            fds[count++] = { wake.get(), POLLIN, 0 };
            // Captured before poll because fds[1] and fds[2] exist only when plugged. A request
            // served first may unplug the line, hence the master checks below.
            const bool isPlugged = static_cast<bool> (master);
            if (isPlugged)
            {
                fds[count++] = { watcher.get(), POLLIN, 0 };
                fds[count++] = { master.get(), POLLIN, 0 };
            }

            ::poll (fds, count, timeoutMs());

            if (fds[0].revents & POLLIN)
                serveRequests();
            if (stopping)
                break;
            // Closes first: a close that happened before new input is dealt with before it.
            if (isPlugged && master && (fds[1].revents & POLLIN))
                readWatcher();
            if (isPlugged && master && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
                readMaster();
            checkTimers();
        }
    }

    // Finds the nearest deadline: the pending return and at most one line timer. A late reply
    // comes before a paced one, which comes before the frame gap; the gap is only checked when the
    // device is not busy. The wait is rounded up so poll does not wake early, then clamped to
    // 0..60000 ms.
    int timeoutMs()
    {
        std::optional<Clock::time_point> next;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (pendingReturn)
                next = pendingReturn->when;
        }
        if (master && lateReply)
        {
            if (! next || lateReply->when < *next)
                next = lateReply->when;
        }
        else if (master && pacedReply)
        {
            if (! next || pacedReply->next < *next)
                next = pacedReply->next;
        }
        else if (master && inputStart < input.size())
        {
            const auto gapEnd = lastInput + options.frameGap;
            if (! next || gapEnd < *next)
                next = gapEnd;
        }
        if (! next)
            return -1;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds> (*next - Clock::now()).count();
        return static_cast<int> (std::clamp<long long> (wait, 0, 60000));
    }

    // Reading the eventfd resets its counter. Each task is taken out under requestMutex and run
    // without it, so a task may take mutex or queue further requests.
    void serveRequests()
    {
        std::uint64_t ignored;
        [[maybe_unused]] const auto n = ::read (wake.get(), &ignored, sizeof ignored);
        for (;;)
        {
            std::packaged_task<void()> task;
            {
                std::lock_guard<std::mutex> lock (requestMutex);
                if (requests.empty())
                    return;
                task = std::move (requests.front());
                requests.pop_front();
            }
            task();
        }
    }

    // Drains the non-blocking inotify descriptor. Each event is a header followed by len name
    // bytes, so p steps over both.
    void readWatcher()
    {
        alignas (inotify_event) char buffer[4096];
        bool closed = false;
        for (;;)
        {
            const auto n = ::read (watcher.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (char* p = buffer; p < buffer + n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (p);
                closed = closed || (event->mask & IN_CLOSE) != 0;
                p += sizeof (inotify_event) + event->len;
            }
        }
        if (! closed)
            return;
        // The computer has closed the port. A USB port would now be released entirely;
        // here the simulator's own open keeps the terminal alive, so it undoes the rest:
        // the exclusive flag (which would refuse the next open to anyone but root) and
        // replies nobody read, the rest of a paced one among them.
        ::ioctl (slave.get(), TIOCNXCL);
        ::tcflush (slave.get(), TCIFLUSH);
        if (pacedReply)
        {
            log ({ { "event", "reply" }, { "bytes", pacedReply->sent }, { "dropped", pacedReply->bytes.size() - pacedReply->sent } });
            pacedReply.reset();
            consumeInput();
        }
    }

    // Reads until EAGAIN, end of file or an error. A hang-up also lands here and simply reads
    // nothing.
    void readMaster()
    {
        std::uint8_t buffer[65536];
        std::size_t taken = 0;
        for (;;)
        {
            const auto n = ::read (master.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            input.insert (input.end(), buffer, buffer + n);
            taken += static_cast<std::size_t> (n);
        }
        if (taken > 0)
        {
            {
                std::lock_guard<std::mutex> lock (mutex);
                bytesTaken += taken;
                touch();
            }
            lastInput = Clock::now();
            consumeInput();
        }
    }

    void checkTimers()
    {
        const auto now = Clock::now();
        std::optional<int> returning;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (pendingReturn && pendingReturn->when <= now)
                returning = pendingReturn->comNumber;
        }
        // If re-plugging fails, for example because the link name is taken, the return is
        // cancelled. comNumber still records the intended port, so a later plug() without a number
        // tries it again.
        if (returning)
        {
            try
            {
                plugNow (*returning);
            }
            catch (const std::exception& e)
            {
                {
                    std::lock_guard<std::mutex> lock (mutex);
                    pendingReturn.reset();
                    comNumber = *returning;
                    touch();
                }
                log ({ { "event", "error" }, { "message", e.what() } });
            }
        }

        if (master && lateReply && lateReply->when <= now)
        {
            // The busy device answers, then takes up what arrived meanwhile; its replies
            // go out back to back.
            Bytes replies = std::move (lateReply->bytes);
            lateReply.reset();
            // While batch is set, send appends to replies, so the held reply and the replies that
            // follow go out in one write.
            batch = &replies;
            consumeInput();
            batch = nullptr;
            write (replies);
        }

        if (master && pacedReply && pacedReply->next <= now)
        {
            write (Bytes { pacedReply->bytes[pacedReply->sent++] });
            // Advances from the scheduled time rather than from now, so slow wake-ups do not
            // stretch the pace.
            pacedReply->next += pacedReply->period;
            if (pacedReply->sent == pacedReply->bytes.size())
            {
                log ({ { "event", "reply" }, { "bytes", pacedReply->sent } });
                pacedReply.reset();
                consumeInput();
            }
        }

        // A frame begun long ago will not be finished: its first byte was noise.
        while (master && ! busy() && inputStart < input.size() && now - lastInput >= options.frameGap)
        {
            // Dropping one byte at a time and parsing again lets a real sync word among the stale
            // bytes still start a frame.
            ++inputStart;
            reportNoise (1);
            consumeInput();
        }
    }

    //--------------------------------------------------------------------------
    void reportNoise (std::size_t count) { log ({ { "event", "noise" }, { "bytes", count } }); }

    // Finds the next position that starts the sync word, or where a part of it ends the
    // input; the input's end when there is none.
    std::size_t findSync (std::size_t from) const
    {
        // Example: input ending in the first two sync bytes returns their position, so
        // consumeInput waits for the rest instead of calling them noise.
        for (std::size_t i = from; i < input.size(); ++i)
        {
            std::size_t k = 0;
            while (k < 4 && i + k < input.size() && input[i + k] == syncWord[k])
                ++k;
            if (k == 4 || i + k == input.size())
                return i;
        }
        return input.size();
    }

    void consumeInput()
    {
        // Parses frames until the input runs short, a frame is incomplete, the line is gone or a
        // held reply makes the device busy. Bytes before a sync word are logged as noise and
        // skipped.
        while (master && ! busy())
        {
            const std::size_t sync = findSync (inputStart);
            if (sync > inputStart)
                reportNoise (sync - inputStart);
            inputStart = sync;

            const std::size_t available = input.size() - inputStart;
            if (available < headerSize)
                break;
            const std::uint8_t* head = input.data() + inputStart;
            const std::uint16_t code = get16 (head + 4);
            const std::uint16_t length = get16 (head + 6);
            // Length 0 gives 8 bytes; length 28 gives 8 + 28 + 4 = 40.
            const std::size_t total = headerSize + length + (length > 0 ? 4 : 0);
            if (available < total)
                break;

            if (length > 0 && crc32 (head + headerSize, length) != get32 (head + headerSize + length))
            {
                {
                    std::lock_guard<std::mutex> lock (mutex);
                    ++rejected;
                    touch();
                }
                log ({ { "event", "rejected" }, { "code", hex (code, 4) }, { "length", length }, { "reason", "checksum" } });
                ++inputStart; // the sync word may have been noise; search on after it
                continue;
            }

            // The payload is copied before handleFrame, because a reply or an unplug may change
            // input.
            const Bytes payload (head + headerSize, head + headerSize + length);
            inputStart += total;
            handleFrame (code, payload);
        }

        // Resets when everything has been used. Otherwise it erases the used prefix only past 64
        // KiB, so bytes are not moved after every frame.
        if (inputStart >= input.size())
        {
            input.clear();
            inputStart = 0;
        }
        else if (inputStart > 65536)
        {
            input.erase (input.begin(), input.begin() + static_cast<std::ptrdiff_t> (inputStart));
            inputStart = 0;
        }
    }

    //--------------------------------------------------------------------------
    Bytes statusReply (std::uint16_t code) const { return makeFrame (code); }

    // The four fields fill 12 bytes, zeros fill the rest up to 508, and the frame carries an ack
    // code.
    Bytes firmwareInfoReply() const // with mutex held
    {
        Bytes payload;
        put16 (payload, firmware.versionMajor);
        put16 (payload, firmware.versionMinor);
        put32 (payload, firmware.imageSize);
        put32 (payload, firmware.checksum);
        payload.resize (infoPayloadBytes, 0);
        return makeFrame (response::ack, payload);
    }

    void handleFrame (std::uint16_t code, const Bytes& payload)
    {
        std::vector<nlohmann::ordered_json> events;
        // The entry is logged as received, or changed to rejected below.
        nlohmann::ordered_json received = { { "event", "received" }, { "command", commandName (code) }, { "code", hex (code, 4) }, { "length", payload.size() } };

        const auto expected = expectedPayload (code);
        // A wrong length is rejected before the command is logged or any fault counts it, and gets
        // no reply.
        if (expected && *expected != payload.size())
        {
            {
                std::lock_guard<std::mutex> lock (mutex);
                ++rejected;
                touch();
            }
            received["event"] = "rejected";
            received["reason"] = "length";
            log (received);
            return;
        }

        std::optional<Bytes> reply;
        std::optional<Fault> fired;
        std::optional<Mode> rebootInto;
        {
            std::lock_guard<std::mutex> lock (mutex);
            commandLog.push_back (code);
            for (auto& slot : faults)
            {
                // A fault with command 0 matches every code.
                if (slot.fault.command != 0 && slot.fault.command != code)
                    continue;
                // Every matching slot counts, even after another has fired, so each fault's nth
                // counts all the commands it matches.
                ++slot.seen;
                if (! fired && slot.fires())
                    fired = slot.fault;
            }

            // A vanish fault skips apply, so the command leaves no trace in the records.
            if (! fired || fired->kind != Fault::Kind::vanish)
            {
                reply = apply (code, payload, received, events, rebootInto);
                if (! options.answerProbe)
                    reply.reset();
                if (fired)
                    applyFault (*fired, reply);
            }
            touch();
        }

        // Logging and writing happen after the lock is released, so accessors are not held up by
        // the terminal.
        log (received);
        for (const auto& event : events)
            log (event);
        if (fired)
            log ({ { "event", "fault" }, { "kind", faultName (fired->kind) }, { "command", hex (code, 4) } });

        if (fired && fired->kind == Fault::Kind::vanish)
        {
            // Replies batched so far go out before the line is torn down.
            writeBatch();
            unplugNow ("fault");
            return;
        }
        if (reply && ! reply->empty())
        {
            // Pacing takes precedence over a plain delay; the first paced byte goes out after
            // delay.
            if (fired && fired->bytePeriod > std::chrono::milliseconds::zero())
            {
                pacedReply = PacedReply { std::move (*reply), 0, Clock::now() + fired->delay, fired->bytePeriod };
                log ({ { "event", "busy" }, { "millisecondsPerByte", fired->bytePeriod.count() } });
                return;
            }
            if (fired && fired->delay > std::chrono::milliseconds::zero())
            {
                lateReply = LateReply { std::move (*reply), Clock::now() + fired->delay };
                log ({ { "event", "busy" }, { "milliseconds", fired->delay.count() } });
                return;
            }
            send (*reply);
        }
        // Any reply goes out before the reboot, so the computer can read it before the hang-up.
        // The rebooting commands return no reply of their own, but a rawReply fault can supply
        // one.
        if (rebootInto)
        {
            writeBatch();
            reboot (*rebootInto, commandName (code));
        }
    }

    // Takes the command's effect on the records; returns the reply. With mutex held.
    std::optional<Bytes> apply (std::uint16_t code, const Bytes& payload, nlohmann::ordered_json& received,
                                std::vector<nlohmann::ordered_json>& events, std::optional<Mode>& rebootInto)
    {
        // handleFrame checked the length for every code read here, so every offset into p stays
        // inside the payload. The default case reads nothing.
        const std::uint8_t* p = payload.data();
        switch (code)
        {
            case command::probe:
                return statusReply (mode == Mode::application ? response::applicationMode : response::bootloaderMode);

            case command::firmwareInfo:
                if (! options.answerFirmwareInfo)
                    return std::nullopt;
                return firmwareInfoReply();

            case command::audioData:
            {
                const auto id = static_cast<std::int32_t> (get32 (p));
                const std::uint32_t position = get32 (p + 4);
                received["trackId"] = id;
                received["position"] = position;
                auto& pending = pendingTracks[id];
                if (position == 0) // a track (or a new attempt at it) begins
                    pending = PendingTrack {};
                pending.positions.push_back (position);
                // Positions count 512-byte units: position 32 writes bytes 16384 to 32767. Chunks
                // beyond maxTrackBytes are logged and still acknowledged.
                const std::uint64_t offset = std::uint64_t { position } * 512;
                if (offset + chunkAudioBytes <= maxTrackBytes)
                {
                    const auto end = static_cast<std::size_t> (offset + chunkAudioBytes);
                    if (pending.audio.size() < end)
                        pending.audio.resize (end, 0);
                    std::copy (p + 8, p + 8 + chunkAudioBytes, pending.audio.begin() + static_cast<std::ptrdiff_t> (offset));
                }
                else
                {
                    events.push_back ({ { "event", "error" }, { "message", "audio beyond the device's memory dropped" } });
                }
                return statusReply (response::ack);
            }

            case command::trackData:
            {
                TrackRecord track;
                track.id = static_cast<std::int32_t> (get32 (p));
                track.frameCount = get32 (p + 4);
                track.announcedCrc = get32 (p + 8);
                track.name = decodeText (p + 12, track.nameFieldValid);

                PendingTrack pending;
                if (const auto found = pendingTracks.find (track.id); found != pendingTracks.end())
                {
                    pending = std::move (found->second);
                    pendingTracks.erase (found);
                }
                // frameCount counts 8-byte stereo frames. The bytes used are the lesser of 8 ×
                // frameCount and the audio received. Example: frameCount 1000 with one chunk uses
                // 8000 bytes, and the remaining 8384 must be zero for paddingIsZero. With no
                // pending audio, everything is empty.
                const std::size_t announcedBytes = static_cast<std::size_t> (std::min<std::uint64_t> (std::uint64_t { track.frameCount } * 8, pending.audio.size()));
                const std::size_t frames = announcedBytes / 8;
                track.computedCrc = crc32 (pending.audio.data(), announcedBytes);
                track.paddingIsZero = std::all_of (pending.audio.begin() + static_cast<std::ptrdiff_t> (announcedBytes), pending.audio.end(),
                                                   [] (std::uint8_t b) { return b == 0; });
                track.chunkPositions = std::move (pending.positions);
                track.left.resize (frames);
                track.right.resize (frames);
                for (std::size_t i = 0; i < frames; ++i)
                {
                    // Each frame is a left float at 8 × i followed by a right float at 8 × i + 4.
                    track.left[i] = getFloat (pending.audio.data() + 8 * i);
                    track.right[i] = getFloat (pending.audio.data() + 8 * i + 4);
                }

                events.push_back ({ { "event", "track" },
                                    { "id", track.id },
                                    { "frameCount", track.frameCount },
                                    { "crc", hex (track.announcedCrc, 8) },
                                    { "computedCrc", hex (track.computedCrc, 8) },
                                    { "crcMatches", track.crcMatches() },
                                    { "name", track.name },
                                    { "nameFieldValid", track.nameFieldValid },
                                    { "paddingIsZero", track.paddingIsZero },
                                    { "chunks", track.chunkPositions.size() },
                                    { "positions", track.chunkPositions } });
                tracks.push_back (std::move (track));
                return statusReply (response::ack);
            }

            case command::sceneData:
            {
                SceneRecord scene;
                // Layout: index (4 bytes), name (16), then three 8-byte entries from byte 20: a
                // 16-bit track id, two single bytes and a float. 20 + 24 gives the required 44.
                scene.index = static_cast<std::int32_t> (get32 (p));
                scene.name = decodeText (p + 4, scene.nameFieldValid);
                nlohmann::ordered_json entries = nlohmann::ordered_json::array();
                for (std::size_t i = 0; i < 3; ++i)
                {
                    const std::uint8_t* e = p + 20 + 8 * i;
                    scene.entries[i] = SceneEntry { get16 (e), e[2], e[3], getFloat (e + 4) };
                    entries.push_back ({ { "trackId", scene.entries[i].trackId },
                                         { "threshold", scene.entries[i].threshold },
                                         { "sensitivity", scene.entries[i].sensitivity },
                                         { "gain", scene.entries[i].gain } });
                }
                events.push_back ({ { "event", "scene" }, { "index", scene.index }, { "name", scene.name }, { "nameFieldValid", scene.nameFieldValid }, { "entries", entries } });
                scenes.push_back (std::move (scene));
                return statusReply (response::ack);
            }

            case command::firmwareHeader:
            {
                FirmwareTransfer transfer;
                // Major and minor versions (16 bits each), image size and checksum (32 bits each),
                // all little-endian.
                transfer.header = FirmwareInfo { get16 (p), get16 (p + 2), get32 (p + 4), get32 (p + 8) };
                transfer.headerChecksumOk = crc32 (p, 508) == get32 (p + 508);
                transfer.headerZeroFilled = std::all_of (p + 12, p + 508, [] (std::uint8_t b) { return b == 0; });
                transfer.mode = mode;
                updateImageChecksum (transfer);
                auto event = toJson (*transfer.header);
                event["event"] = "firmwareHeader";
                event["headerChecksumOk"] = transfer.headerChecksumOk;
                event["headerZeroFilled"] = transfer.headerZeroFilled;
                event["mode"] = toString (mode);
                events.push_back (std::move (event));
                transfers.push_back (std::move (transfer));
                return statusReply (response::ack);
            }

            case command::firmwareBlock:
            {
                // A block starts a new transfer when there is none or the last one has already
                // been started. Otherwise it joins the last transfer, whether a header or earlier
                // blocks began it.
                if (transfers.empty() || transfers.back().started)
                {
                    transfers.emplace_back();
                    transfers.back().mode = mode;
                }
                auto& transfer = transfers.back();
                const std::uint32_t offset = get32 (p);
                received["offset"] = offset;
                transfer.blockOffsets.push_back (offset);
                // Firmware offsets count bytes, unlike audio positions.
                if (std::uint64_t { offset } + blockBytes <= maxImageBytes)
                {
                    const std::size_t end = std::size_t { offset } + blockBytes;
                    if (transfer.image.size() < end)
                        transfer.image.resize (end, 0);
                    std::copy (p + 4, p + 4 + blockBytes, transfer.image.begin() + static_cast<std::ptrdiff_t> (offset));
                }
                else
                {
                    events.push_back ({ { "event", "error" }, { "message", "firmware beyond the device's memory dropped" } });
                }
                updateImageChecksum (transfer);
                return statusReply (response::ack);
            }

            case command::confirmFirmwareTransfer:
            {
                // Only the latest transfer is confirmed; the ack goes out even when there is none.
                if (! transfers.empty())
                {
                    auto& transfer = transfers.back();
                    transfer.confirmed = true;
                    nlohmann::ordered_json event = { { "event", "firmwareTransfer" },
                                             { "header", transfer.header ? toJson (*transfer.header) : nlohmann::ordered_json() },
                                             { "headerChecksumOk", transfer.headerChecksumOk },
                                             { "blocks", transfer.blockOffsets.size() },
                                             { "offsets", transfer.blockOffsets },
                                             { "imageChecksumMatches", transfer.imageChecksumMatches } };
                    events.push_back (std::move (event));
                }
                return statusReply (response::ack);
            }

            case command::enterBootloader:
                rebootInto = Mode::bootloader;
                return std::nullopt;

            case command::startNewFirmware:
                // The new firmware reports the header it was announced with.
                if (! transfers.empty() && ! transfers.back().started)
                {
                    auto& transfer = transfers.back();
                    transfer.started = true;
                    // A transfer made only of blocks has no header, so the installed firmware info
                    // stays as it was.
                    if (transfer.header)
                    {
                        firmware = *transfer.header;
                        auto event = toJson (firmware);
                        event["event"] = "firmwareInstalled";
                        events.push_back (std::move (event));
                    }
                }
                rebootInto = Mode::application;
                return std::nullopt;

            default:
                return std::nullopt;
        }
    }

    static void applyFault (const Fault& fault, std::optional<Bytes>& reply)
    {
        // rawReply replaces the reply even for commands that had none. Every other kind only
        // alters an existing reply.
        if (fault.kind == Fault::Kind::rawReply)
        {
            reply = fault.bytes;
            return;
        }
        if (! reply)
            return;
        switch (fault.kind)
        {
            case Fault::Kind::noReply:
            case Fault::Kind::vanish:
                reply.reset();
                break;
            // Only the header's code bytes change; the CRC covers the payload alone, so it stays
            // valid.
            case Fault::Kind::wrongCode:
                (*reply)[4] = static_cast<std::uint8_t> (fault.replyCode & 0xFF);
                (*reply)[5] = static_cast<std::uint8_t> (fault.replyCode >> 8);
                break;
            case Fault::Kind::corruptChecksum:
                // Inverts the last CRC byte. An 8-byte status reply has no CRC and is left as it
                // is.
                if (reply->size() > headerSize)
                    reply->back() ^= 0xFF;
                break;
            case Fault::Kind::stallAfter:
                // A byteCount larger than the reply leaves it whole.
                reply->resize (std::min (reply->size(), fault.byteCount));
                break;
            case Fault::Kind::noiseBefore:
                reply->insert (reply->begin(), fault.bytes.begin(), fault.bytes.end());
                break;
            case Fault::Kind::payloadSize:
            {
                // Rebuilds the frame with the payload cut or zero-padded to byteCount (at most
                // 65535) and a fresh CRC. The frame stays well formed; only its length differs.
                const std::size_t length = get16 (reply->data() + 6);
                Bytes payload (reply->begin() + headerSize, reply->begin() + static_cast<std::ptrdiff_t> (headerSize + length));
                payload.resize (std::min<std::size_t> (fault.byteCount, 0xFFFF), 0);
                reply = makeFrame (get16 (reply->data() + 4), payload);
                break;
            }
            case Fault::Kind::rawReply:
            case Fault::Kind::late:
                break;
        }
    }

    void send (const Bytes& bytes)
    {
        // Batched bytes are logged as if fully sent, because they are written later in one go.
        if (batch != nullptr)
        {
            batch->insert (batch->end(), bytes.begin(), bytes.end());
            logReply (bytes, bytes.size());
            return;
        }
        logReply (bytes, write (bytes));
    }

    // Writes what a batch holds so far (before the line goes away).
    void writeBatch()
    {
        if (batch == nullptr)
            return;
        write (*batch);
        batch->clear();
    }

    // Writes the bytes within the write time-out; how many went out.
    std::size_t write (const Bytes& bytes)
    {
        std::size_t done = 0;
        const auto deadline = Clock::now() + writeTimeout;
        while (done < bytes.size() && master)
        {
            const auto n = ::write (master.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0)
            {
                done += static_cast<std::size_t> (n);
                continue;
            }
            // EAGAIN means the terminal's buffer is full, so the loop waits for POLLOUT until the
            // deadline. Other errors stop the write and return the count so far.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds> (deadline - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd fd { master.get(), POLLOUT, 0 };
            ::poll (&fd, 1, static_cast<int> (left));
        }
        return done;
    }

    void logReply (const Bytes& bytes, std::size_t done) const
    {
        nlohmann::ordered_json event = { { "event", "reply" }, { "bytes", done } };
        // A code is logged only when the bytes begin with the sync word; noise-led or raw replies
        // may not.
        if (bytes.size() >= headerSize && std::equal (bytes.begin(), bytes.begin() + 4, std::begin (syncWord)))
            event["code"] = hex (get16 (bytes.data() + 4), 4);
        if (done < bytes.size())
            event["dropped"] = bytes.size() - done;
        log (event);
    }
};

//==============================================================================
Simulator::Simulator (Options options)
{
    if (options.comNumber < 0 || options.bootloaderComNumber < 0)
        throw std::invalid_argument ("COM numbers cannot be negative");
    if (options.dataFolder.empty())
        throw std::invalid_argument ("the simulator needs a data folder");

    state = std::make_unique<State> (std::move (options));
    state->mode = state->options.mode;
    state->firmware = state->options.firmware;
    state->comNumber = state->options.comNumber;
    state->applicationComNumber = state->options.comNumber;
    for (const auto& fault : state->options.faults)
        state->faults.push_back ({ fault, 0 });

    // Created before plugNow. The first plug runs on the constructing thread, before the worker
    // exists to share the descriptors.
    state->wake = FileDescriptor (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (! state->wake)
        throw systemError ("cannot create an event descriptor");

    state->plugNow (state->options.comNumber);
    // The worker keeps a raw pointer to the state, which outlives it because the destructor joins
    // before state is destroyed.
    state->thread = std::thread ([s = state.get()] { s->run(); });
}

Simulator::~Simulator()
{
    // Setting stopping on the worker makes run leave its loop after this request. Once joined,
    // this thread owns the descriptors again and unplugs, removing the link.
    state->runOnWorker ([s = state.get()] { s->stopping = true; });
    state->thread.join();
    state->unplugNow ("stopped");
}

std::string Simulator::portName() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->portName;
}

std::string Simulator::ttyPath() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->ttyPath;
}

bool Simulator::isPlugged() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->plugged;
}

Mode Simulator::mode() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->mode;
}

FirmwareInfo Simulator::firmware() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->firmware;
}

void Simulator::unplug()
{
    state->runOnWorker ([s = state.get()] { s->unplugNow ("request"); });
}

void Simulator::plug (std::optional<int> comNumber)
{
    if (comNumber && *comNumber < 0)
        throw std::invalid_argument ("COM numbers cannot be negative");
    // The default number is read on the worker, so it reflects any reboot already handled.
    state->runOnWorker ([s = state.get(), comNumber] {
        if (s->master)
            return;
        int number;
        {
            std::lock_guard<std::mutex> lock (s->mutex);
            number = comNumber.value_or (s->comNumber);
        }
        s->plugNow (number);
    });
}

void Simulator::addFault (Fault fault)
{
    std::lock_guard<std::mutex> lock (state->mutex);
    // The new slot starts at zero, so nth counts from the next matching command.
    state->faults.push_back ({ std::move (fault), 0 });
}

void Simulator::clearFaults()
{
    std::lock_guard<std::mutex> lock (state->mutex);
    state->faults.clear();
}

std::vector<TrackRecord> Simulator::tracks() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->tracks;
}

std::vector<SceneRecord> Simulator::scenes() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->scenes;
}

std::vector<FirmwareTransfer> Simulator::firmwareTransfers() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->transfers;
}

std::vector<std::uint16_t> Simulator::commands() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->commandLog;
}

std::size_t Simulator::commandCount (std::uint16_t code) const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return static_cast<std::size_t> (std::count (state->commandLog.begin(), state->commandLog.end(), code));
}

std::size_t Simulator::trackCount() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->tracks.size();
}

std::size_t Simulator::sceneCount() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->scenes.size();
}

std::size_t Simulator::rejectedFrames() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->rejected;
}

std::size_t Simulator::bytesReceived() const
{
    std::lock_guard<std::mutex> lock (state->mutex);
    return state->bytesTaken;
}

void Simulator::clear()
{
    // The byte count, the faults, the mode, the firmware info and the line are kept; only the
    // records, the command log and pending audio are cleared.
    std::lock_guard<std::mutex> lock (state->mutex);
    state->tracks.clear();
    state->scenes.clear();
    state->transfers.clear();
    state->commandLog.clear();
    state->pendingTracks.clear();
    state->rejected = 0;
    state->touch();
}

bool Simulator::waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout) const
{
    // The version is read before testing the condition, so a change made after the test still ends
    // the wait. The condition runs without mutex, so it may call the locking accessors. Each wait
    // lasts at most 20 ms, so conditions that do not bump the version are still rechecked.
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock (state->mutex);
            seen = state->version;
        }
        if (condition())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        std::unique_lock<std::mutex> lock (state->mutex);
        state->changed.wait_until (lock, std::min (deadline, now + std::chrono::milliseconds (20)),
                                   [&] { return state->version != seen; });
    }
}
} // namespace devicesim
