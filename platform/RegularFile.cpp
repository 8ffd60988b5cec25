#include "platform/RegularFile.h"

#include "platform/RegularFileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace platform
{
struct FileWaits::State
{
    explicit State (std::chrono::milliseconds waitLimit) : limit (waitLimit) {}

    const std::chrono::milliseconds limit;
    // Guards the calls of every stream that shares these waits.
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
};

FileWaits::FileWaits (std::chrono::milliseconds limit) : shared (std::make_shared<State> (limit)) {}

std::chrono::milliseconds FileWaits::limit() const
{
    return shared->limit;
}

void FileWaits::cancel() const
{
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->cancelled = true;
    }
    shared->changed.notify_all();
}

// What a stream and the thread that makes its calls share. Everything but `thread` is
// guarded by the waits' mutex, or belongs to whichever side the call is with.
struct RegularFileStream::Caller
{
    enum class Call
    {
        none,
        open,
        read
    };

    explicit Caller (std::shared_ptr<FileWaits::State> waitsToUse) : waits (std::move (waitsToUse)) {}
    ~Caller()
    {
        if (opening.descriptor >= 0)
            ::close (opening.descriptor);
    }

    // Hands the call to the thread and waits for it, at most the limit.
    ReadFailure make (Call call);
    // Lets the thread go, closing the file: waited for as any call, unless it is held in a
    // call given up on.
    void finish();

    const std::shared_ptr<FileWaits::State> waits;
    std::thread thread;

    Call posted = Call::none;
    bool inCall = false;
    bool done = false;
    bool quit = false;
    bool givenUp = false; // the thread is held in a call: it ends by itself after it
    bool closed = false; // the thread has closed the file and ends

    // The open: what to open, and what it gave.
    std::string path;
    std::uintmax_t largestSize = 0;
    RegularFileOpening opening;

    // A read.
    juce::int64 offset = 0;
    std::vector<char> bytes; // its size is what is asked for
    ssize_t got = 0;
    int error = 0;
};

namespace
{
using Caller = RegularFileStream::Caller;

// The thread of one stream: it makes the stream's calls, one at a time, and closes its file
// at the end. Once a call has returned it touches nothing but the Caller, which it holds: the
// call may return long after the stream gave up on it, while the program ends and destroys
// its statics.
void makeCalls (std::shared_ptr<Caller> caller)
{
    const auto waits = caller->waits;
    std::unique_lock<std::mutex> lock (waits->mutex);
    for (;;)
    {
        waits->changed.wait (lock, [&caller] { return caller->posted != Caller::Call::none || caller->quit; });
        const auto call = caller->posted;
        if (call == Caller::Call::none)
            break;
        caller->posted = Caller::Call::none;
        caller->inCall = true;
        lock.unlock();

        if (call == Caller::Call::open)
        {
            caller->opening = openRegularDescriptor (caller->path.c_str(), caller->largestSize);
        }
        else
        {
            do
                caller->got = ::pread (caller->opening.descriptor, caller->bytes.data(), caller->bytes.size(),
                                       (off_t) caller->offset);
            while (caller->got < 0 && errno == EINTR);
            caller->error = caller->got < 0 ? errno : 0;
        }

        lock.lock();
        caller->inCall = false;
        caller->done = true;
        waits->changed.notify_all();
    }

    // Closing a file on a mount that stopped answering waits as long as reading it.
    const int descriptor = std::exchange (caller->opening.descriptor, -1);
    lock.unlock();
    if (descriptor >= 0)
        ::close (descriptor);
    lock.lock();
    caller->closed = true;
    waits->changed.notify_all();
}

// Errors of an open that mean there is no file to read here, not that reading failed.
bool meansNoFile (int error)
{
    switch (error)
    {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENAMETOOLONG:
        case EISDIR:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

std::unique_ptr<RegularFileStream> openStream (const char* path, const FileWaits& waits, int readAheadBytes,
                                               std::uintmax_t largestSize)
{
    auto caller = std::make_shared<Caller> (waits.state());
    caller->path = path;
    caller->largestSize = largestSize;
    try
    {
        caller->thread = std::thread (makeCalls, caller);
    }
    catch (const std::system_error& failure)
    {
        return std::make_unique<RegularFileStream> (std::move (caller), 0, 0, ReadFailure::systemError,
                                                    failure.code().value());
    }

    if (const auto outcome = caller->make (Caller::Call::open); outcome != ReadFailure::none)
        return std::make_unique<RegularFileStream> (std::move (caller), 0, 0, outcome);

    const auto& opening = caller->opening;
    if (opening.refusal == RegularFileRefusal::none)
        return std::make_unique<RegularFileStream> (std::move (caller), (juce::int64) opening.info.st_size, readAheadBytes);
    if (opening.refusal == RegularFileRefusal::cannotOpen && ! meansNoFile (opening.error))
        return std::make_unique<RegularFileStream> (std::move (caller), 0, 0, ReadFailure::systemError, opening.error);
    caller->finish();
    return {};
}
} // namespace

ReadFailure RegularFileStream::Caller::make (Call call)
{
    auto& shared = *waits;
    std::unique_lock<std::mutex> lock (shared.mutex);
    if (shared.cancelled)
        return ReadFailure::cancelled;

    posted = call;
    done = false;
    shared.changed.notify_all();
    if (shared.changed.wait_for (lock, shared.limit, [this, &shared] { return done || shared.cancelled; }) && done)
        return ReadFailure::none;

    // A call the thread has not taken yet is taken back; one it is in is left to it.
    if (posted != Call::none)
        posted = Call::none;
    else
        givenUp = inCall;
    return shared.cancelled ? ReadFailure::cancelled : ReadFailure::tooSlow;
}

void RegularFileStream::Caller::finish()
{
    if (! thread.joinable())
        return;
    auto& shared = *waits;
    std::unique_lock<std::mutex> lock (shared.mutex);
    quit = true;
    shared.changed.notify_all();
    const bool closedInTime = ! givenUp
                              && shared.changed.wait_for (lock, shared.limit, [this, &shared] { return closed || shared.cancelled; })
                              && closed;
    lock.unlock();
    if (closedInTime)
        thread.join();
    else
        thread.detach(); // it closes the file once its call returns, and ends
}

RegularFileStream::RegularFileStream (std::shared_ptr<Caller> callerToUse, juce::int64 size, int readAheadBytes,
                                      ReadFailure failure, int error)
    : caller (std::move (callerToUse)), length (size), readAhead ((size_t) std::max (0, readAheadBytes))
{
    if (failure != ReadFailure::none)
        fail (failure, error);
}

RegularFileStream::~RegularFileStream()
{
    caller->finish();
}

bool RegularFileStream::setPosition (juce::int64 newPosition)
{
    position = std::max ((juce::int64) 0, newPosition);
    return true;
}

void RegularFileStream::fail (ReadFailure why, int error)
{
    if (failed != ReadFailure::none)
        return;
    failed = why;
    systemError = error;
    readAheadSize = 0;
}

int RegularFileStream::readFromFile (char* destination, int maxBytes, juce::int64 at)
{
    if (failed != ReadFailure::none)
        return 0;
    try
    {
        caller->bytes.resize ((size_t) maxBytes);
    }
    catch (const std::bad_alloc&)
    {
        fail (ReadFailure::systemError, ENOMEM);
        return 0;
    }
    caller->offset = at;

    if (const auto outcome = caller->make (Caller::Call::read); outcome != ReadFailure::none)
    {
        fail (outcome);
        return 0;
    }
    if (caller->got < 0)
    {
        fail (ReadFailure::systemError, caller->error);
        return 0;
    }
    // The end of the file before the size it had when it was opened: it was cut short.
    if (caller->got == 0 && at < length)
    {
        fail (ReadFailure::endedEarly);
        return 0;
    }
    std::memcpy (destination, caller->bytes.data(), (size_t) caller->got);
    return (int) caller->got;
}

int RegularFileStream::read (void* destination, int maxBytes)
{
    auto* const out = static_cast<char*> (destination);
    int total = 0;
    while (total < maxBytes && failed == ReadFailure::none)
    {
        if (position >= readAheadStart && position < readAheadStart + readAheadSize)
        {
            const auto step = (int) std::min<juce::int64> (maxBytes - total, readAheadStart + readAheadSize - position);
            std::memcpy (out + total, readAhead.data() + (position - readAheadStart), (size_t) step);
            position += step;
            total += step;
            continue;
        }

        const int wanted = maxBytes - total;
        if ((size_t) wanted < readAhead.size())
        {
            readAheadStart = position;
            readAheadSize = 0;
            readAheadSize = readFromFile (readAhead.data(), (int) readAhead.size(), position);
            if (readAheadSize == 0)
                break;
            continue;
        }

        const int got = readFromFile (out + total, wanted, position);
        if (got == 0)
            break;
        position += got;
        total += got;
    }
    return total;
}

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

std::unique_ptr<RegularFileStream> openRegularFile (const juce::File& file, const FileWaits& waits, int readAheadBytes)
{
    return openStream (file.getFullPathName().toRawUTF8(), waits, readAheadBytes,
                       std::numeric_limits<std::uintmax_t>::max());
}

std::optional<std::vector<uint8_t>> readRegularFile (const std::filesystem::path& path, std::uintmax_t largestSize,
                                                     const FileWaits& waits)
{
    const auto stream = openStream (path.c_str(), waits, 0, largestSize);
    if (stream == nullptr || stream->failure() != ReadFailure::none)
        return std::nullopt;

    // Read to the end rather than to the size the file reported: some files report none.
    try
    {
        std::vector<uint8_t> bytes;
        bytes.reserve ((std::size_t) stream->getTotalLength());
        for (;;)
        {
            constexpr int step = 1 << 20;
            const auto had = bytes.size();
            if (had > largestSize)
                return std::nullopt; // it grew while it was read
            bytes.resize (had + step);
            const int got = stream->read (bytes.data() + had, step);
            bytes.resize (had + (std::size_t) got);
            if (stream->failure() != ReadFailure::none)
                return std::nullopt;
            if (got < step)
                break;
        }
        if (bytes.size() > largestSize)
            return std::nullopt;
        return bytes;
    }
    catch (const std::bad_alloc&)
    {
        return std::nullopt;
    }
}
} // namespace platform
