#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

// Every sample and the firmware image are opened here, by the rule of
// RegularFileDescriptor.h: only regular files are ever opened, and the open never waits.
//
// A regular file can still hold its reader for ever (a network mount that stops answering)
// or fail midway (EIO, a file cut short). So every call to the system for a stream (the
// open and the close included) runs on a thread of the stream's own and is waited for at
// most a limit: a call that takes longer is given up on and left to that thread, which,
// once the call returns, touches nothing but what it shares with the stream. A thread that
// reads with the framework's readers is never the one held, so none is ever left running
// into the program's exit.
namespace platform
{
// How long a reader waits on any one call to a file before it takes the file for
// unreadable.
inline constexpr std::chrono::milliseconds fileWaitLimit = std::chrono::seconds (30);

// The waits on files of one task (one synchronisation, one firmware image): their limit,
// and a way to end them all at once. Copies share the same waits.
class FileWaits
{
public:
    explicit FileWaits (std::chrono::milliseconds limit = fileWaitLimit);

    std::chrono::milliseconds limit() const;

    // Every wait ends now, failed, and none begins any more.
    void cancel() const;

    struct State;
    const std::shared_ptr<State>& state() const { return shared; }

private:
    std::shared_ptr<State> shared;
};

// Why a stream read less than it was asked for, short of the end of its file.
enum class ReadFailure
{
    none,
    systemError, // the system failed the call (error() says how: EIO from a failing disk)
    endedEarly,  // the file ended before the size it had when it was opened: it was cut short
    tooSlow,     // the call took longer than the limit
    cancelled,   // the waits were cancelled
};

// A stream over a regular file, from openRegularFile. Its length is the file's size when it
// was opened. Once a read has failed it reads nothing more and is exhausted: a reader that
// fills a short read with zeros must ask failure() before it uses what it read.
class RegularFileStream : public juce::InputStream
{
public:
    // Closes the file, waiting no longer than for any other call.
    ~RegularFileStream() override;

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return failed != ReadFailure::none || position >= length; }
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;
    int read (void* destination, int maxBytes) override;

    ReadFailure failure() const { return failed; }
    int error() const { return systemError; }

    // Made by openRegularFile, with the thread that makes the stream's calls.
    struct Caller;
    RegularFileStream (std::shared_ptr<Caller> caller, juce::int64 size, int readAheadBytes,
                       ReadFailure failure = ReadFailure::none, int error = 0);

private:
    void fail (ReadFailure why, int error = 0);
    // One read of the file at the offset: what it got, 0 at the end or on failure.
    int readFromFile (char* destination, int maxBytes, juce::int64 at);

    std::shared_ptr<Caller> caller;
    const juce::int64 length;
    juce::int64 position = 0;
    ReadFailure failed = ReadFailure::none;
    int systemError = 0;
    std::vector<char> readAhead; // bytes from readAheadStart on
    juce::int64 readAheadStart = 0;
    int readAheadSize = 0;

    JUCE_DECLARE_NON_COPYABLE (RegularFileStream)
};

// True for a regular file, after following symbolic links: not a folder, named pipe,
// socket or device node.
bool isRegularFile (const juce::File& file);

// Opens the file when it is a regular file (after following symbolic links). nullptr when
// it is not, or is missing, or may not be opened: nothing else is ever opened, and the open
// never waits on a named pipe that has taken a file's place. A stream that has already
// failed (see failure()) when the system failed the open otherwise, or the open took longer
// than the waits' limit. With readAheadBytes, the stream reads that much at a time.
std::unique_ptr<RegularFileStream> openRegularFile (const juce::File& file, const FileWaits& waits = FileWaits(),
                                                    int readAheadBytes = 0);

// The whole of a regular file of at most largestSize bytes (after following symbolic links),
// read to its end; nothing when it is anything else, larger (told from its size, before
// anything is read), cannot be opened, or a read fails (see ReadFailure).
std::optional<std::vector<uint8_t>> readRegularFile (const std::filesystem::path& path,
                                                     std::uintmax_t largestSize = std::numeric_limits<std::uintmax_t>::max(),
                                                     const FileWaits& waits = FileWaits());
} // namespace platform
