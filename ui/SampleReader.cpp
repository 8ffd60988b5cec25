#include "ui/SampleReader.h"

#include "platform/SampleFiles.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
// How far a playback is read ahead of the player: seconds of the sample, within bounds in
// frames (a header may claim any rate).
constexpr double readAheadSeconds = 2.0;
constexpr int fewestFramesAhead = 16384;
constexpr int mostFramesAhead = 1 << 20;
// Frames read in one call; the first read is done before the playback is handed over.
constexpr int framesPerRead = 8192;
// How often the thread that reads ahead looks for room that the player made.
constexpr auto refillInterval = std::chrono::milliseconds (25);

int framesAheadFor (double sampleRate)
{
    const double frames = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate * readAheadSeconds : 0.0;
    return (int) std::clamp (frames, (double) fewestFramesAhead, (double) mostFramesAhead);
}
} // namespace

// A playback's sample on its way from the file to the player: what the reading side has put
// in the ring and the player has not taken yet.
struct SampleReader::Feed
{
    Feed (std::unique_ptr<juce::AudioFormatReader> fileReader, platform::FileWaits fileWaits)
        : waits (std::move (fileWaits)),
          length (std::max<juce::int64> (0, fileReader->lengthInSamples)),
          sampleRate (fileReader->sampleRate),
          fifo (framesAheadFor (sampleRate) + 1),
          ring (2, std::vector<float> ((size_t) fifo.getTotalSize())),
          scratch (2, framesPerRead),
          reader (std::move (fileReader)),
          stream (dynamic_cast<const platform::RegularFileStream*> (reader->input))
    {
    }

    // The reading side: the thread that holds the feed, the request's and then the one that
    // reads ahead.

    // Room for the next read.
    bool hasRoom() const
    {
        return reader != nullptr
               && (juce::int64) fifo.getFreeSpace() >= std::min<juce::int64> (framesPerRead, length - nextFrame);
    }

    // One read of what fits into the ring; false once nothing more comes (its end, or a
    // failed read, whose frames are not played).
    bool fill()
    {
        if (reader == nullptr)
            return false;
        const auto count = (int) std::min<juce::int64> ({ (juce::int64) fifo.getFreeSpace(), framesPerRead, length - nextFrame });
        if (count > 0)
        {
            reader->read (&scratch, 0, count, nextFrame, true, true);
            if (stream != nullptr && stream->failure() != platform::ReadFailure::none)
            {
                failed = true;
                finish();
                return false;
            }
            const auto place = fifo.write (count);
            for (int channel = 0; channel < (int) ring.size(); ++channel)
            {
                const float* read = scratch.getReadPointer (channel);
                float* into = ring[(size_t) channel].data();
                if (place.blockSize1 > 0)
                    juce::FloatVectorOperations::copy (into + place.startIndex1, read, place.blockSize1);
                if (place.blockSize2 > 0)
                    juce::FloatVectorOperations::copy (into + place.startIndex2, read + place.blockSize1, place.blockSize2);
            }
            nextFrame += count;
        }
        if (nextFrame >= length)
        {
            finish();
            return false;
        }
        return true;
    }

    // Nothing more comes: the file is closed here, on the reading side.
    void finish()
    {
        finished.store (true, std::memory_order_release);
        reader.reset();
    }

    const platform::FileWaits waits; // of every call to its file
    const juce::int64 length;
    const double sampleRate;
    // Single reader (the player), single writer (the reading side): no lock.
    juce::AbstractFifo fifo;
    // Plain samples: an AudioBuffer keeps a flag of its own that both sides would write.
    std::vector<std::vector<float>> ring;
    std::atomic<bool> finished { false }; // every frame that comes is in the ring
    std::atomic<bool> dropped { false }; // the playback has gone

    juce::AudioBuffer<float> scratch;
    std::unique_ptr<juce::AudioFormatReader> reader;
    const platform::RegularFileStream* const stream; // the reader's input
    juce::int64 nextFrame = 0;
    bool failed = false;
};

struct SampleReader::Job
{
    enum class Kind
    {
        header,
        playback
    };

    Job (Kind k, juce::File f, std::chrono::milliseconds limit) : kind (k), file (std::move (f)), waits (limit) {}

    const Kind kind;
    const juce::File file;
    const platform::FileWaits waits; // of every call to its file, its playback's included

    // Under the mutex. A job whose request went is never answered.
    bool cancelled = false;
    bool delivered = false;
    // Set under the mutex by the thread that read the file, taken by the message thread.
    std::optional<Header> header;
    std::unique_ptr<Playback> playback;

    // Message thread only.
    std::function<void (std::optional<Header>)> headerDone;
    std::function<void (std::unique_ptr<Playback>)> playbackDone;
};

// What the message thread and the reader's threads share.
struct SampleReader::Shared : std::enable_shared_from_this<SampleReader::Shared>
{
    // The thread that answers the requests, in turn, each with its own formats.
    void serveRequests();
    // The thread that reads the playbacks ahead of their players.
    void readAhead();
    // Message thread: hands the answers over.
    void deliver();
    // With the mutex held: a delivery is on its way to the message thread.
    void postDelivery();
    // With the mutex held, message thread: the thread that answers requests, when none does.
    void startAnswering();
    // With the mutex held: the feed is read ahead from now on; false when nothing can.
    bool readAheadOf (std::shared_ptr<Feed> feed);

    std::mutex mutex; // never held across a call to a file
    std::condition_variable requestsChanged, feedsChanged;
    std::deque<std::shared_ptr<Job>> queue;
    std::shared_ptr<Job> current;
    std::vector<std::shared_ptr<Job>> answered;
    std::vector<std::shared_ptr<Feed>> feeds; // read ahead
    std::uint64_t feedChanges = 0; // a feed came or went
    bool deliveryPosted = false;
    bool closed = false; // the reader has gone: nothing is posted or read any more

    std::thread answering; // started by the message thread
    std::thread readingAhead; // started by `answering`
};

namespace
{
// What a request's file gave: the header, or a playback's feed with its first frames read.
// Nothing when no format opens it, or its first frames cannot be read.
void readFile (const SampleReader::Job& job, juce::AudioFormatManager& formats,
               std::optional<SampleReader::Header>& header, std::shared_ptr<SampleReader::Feed>& feed)
{
    try
    {
        auto reader = platform::createReaderFor (formats, job.file, 0, job.waits);
        if (reader == nullptr)
            return;
        if (job.kind == SampleReader::Job::Kind::header)
        {
            header = SampleReader::Header { reader->metadataValues.getValue ("INAM", {}) };
            return;
        }
        feed = std::make_shared<SampleReader::Feed> (std::move (reader), job.waits);
        feed->fill();
        if (feed->failed)
            feed.reset();
    }
    catch (const std::exception&)
    {
        // Memory ran out on a header claiming too much: unreadable, as any other failure.
        header.reset();
        feed.reset();
    }
}
} // namespace

void SampleReader::Shared::serveRequests()
{
    juce::Thread::setCurrentThreadName (threadName);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        requestsChanged.wait (lock, [this] { return closed || ! queue.empty(); });
        if (closed)
            return;
        const auto job = current = std::move (queue.front());
        queue.pop_front();
        lock.unlock();

        std::optional<Header> header;
        std::shared_ptr<Feed> feed;
        readFile (*job, formats, header, feed);

        lock.lock();
        current.reset();
        const bool wanted = ! closed && ! job->cancelled;
        const bool readOn = wanted && feed != nullptr && readAheadOf (feed);
        if (wanted)
        {
            job->header = std::move (header);
            if (feed != nullptr)
                job->playback = std::make_unique<Playback> (feed, weak_from_this());
            answered.push_back (job);
            postDelivery();
        }
        if (feed != nullptr && ! readOn)
        {
            // Closed here, where waiting on the file harms nobody; a playback plays what was read.
            lock.unlock();
            feed->finish();
            lock.lock();
        }
    }
}

bool SampleReader::Shared::readAheadOf (std::shared_ptr<Feed> feed)
{
    if (feed->finished.load())
        return true; // read whole already
    if (! readingAhead.joinable())
    {
        try
        {
            readingAhead = std::thread ([this] { readAhead(); });
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    feeds.push_back (std::move (feed));
    ++feedChanges;
    feedsChanged.notify_all();
    return true;
}

void SampleReader::Shared::readAhead()
{
    juce::Thread::setCurrentThreadName (threadName);

    std::unique_lock<std::mutex> lock (mutex);
    while (! closed)
    {
        const auto working = feeds;
        const auto changesSeen = feedChanges;
        lock.unlock();

        for (const auto& feed : working)
        {
            while (! feed->dropped.load() && feed->hasRoom() && feed->fill())
            {
            }
            // A playback that went: its waits were ended, its file is closed now.
            if (feed->dropped.load() && ! feed->finished.load())
                feed->finish();
        }

        lock.lock();
        feeds.erase (std::remove_if (feeds.begin(), feeds.end(), [] (const auto& feed) { return feed->finished.load(); }),
                     feeds.end());
        const auto changed = [this, changesSeen] { return closed || feedChanges != changesSeen; };
        if (feeds.empty())
            feedsChanged.wait (lock, changed);
        else
            feedsChanged.wait_for (lock, refillInterval, changed);
    }

    // The reader has gone and ended every wait: what is left is closed at once.
    const auto left = std::move (feeds);
    lock.unlock();
    for (const auto& feed : left)
        feed->finish();
}

void SampleReader::Shared::postDelivery()
{
    if (deliveryPosted || closed)
        return;
    deliveryPosted = true;
    juce::MessageManager::callAsync ([weak = weak_from_this()] {
        if (auto shared = weak.lock())
            shared->deliver();
    });
}

void SampleReader::Shared::deliver()
{
    std::vector<std::shared_ptr<Job>> ready;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ready.swap (answered);
        deliveryPosted = false;
        for (auto& job : ready)
            job->delivered = true;
    }

    // An answer may drop the requests after it (a strip shown anew): looked at one by one.
    // Their requests go only on this thread.
    for (auto& job : ready)
    {
        if (job->cancelled)
        {
            job->playback.reset();
            continue;
        }
        if (job->kind == Job::Kind::header)
        {
            auto done = std::move (job->headerDone);
            job->headerDone = nullptr;
            if (done)
                done (std::move (job->header));
        }
        else
        {
            auto done = std::move (job->playbackDone);
            job->playbackDone = nullptr;
            if (done)
                done (std::move (job->playback));
        }
    }
}

void SampleReader::Shared::startAnswering()
{
    if (answering.joinable())
        return;
    try
    {
        answering = std::thread ([this] { serveRequests(); });
    }
    catch (const std::system_error&)
    {
        // No thread to read with: what was asked is unreadable.
        for (auto& job : queue)
            answered.push_back (std::move (job));
        queue.clear();
        postDelivery();
    }
}

SampleReader::Request::Request (std::weak_ptr<Shared> s, std::shared_ptr<Job> j) : shared (std::move (s)), job (std::move (j)) {}

SampleReader::Request::~Request()
{
    const auto reader = shared.lock();
    if (reader == nullptr)
        return;
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock (reader->mutex);
        job->cancelled = true;
        job->headerDone = nullptr;
        job->playbackDone = nullptr;
        auto& queue = reader->queue;
        queue.erase (std::remove (queue.begin(), queue.end(), job), queue.end());
        waiting = ! job->delivered;
    }
    // Whatever of it still waits on the file stops now; a delivered playback's are its own.
    if (waiting)
        job->waits.cancel();
}

SampleReader::Playback::Playback (std::shared_ptr<Feed> f, std::weak_ptr<Shared> r) : feed (std::move (f)), reader (std::move (r))
{
}

SampleReader::Playback::~Playback()
{
    feed->dropped = true;
    feed->waits.cancel();
    if (const auto shared = reader.lock())
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        ++shared->feedChanges;
        shared->feedsChanged.notify_all();
    }
}

double SampleReader::Playback::getSampleRate() const
{
    return feed->sampleRate;
}

void SampleReader::Playback::getNextAudioBlock (const juce::AudioSourceChannelInfo& bufferToFill)
{
    auto& buffer = *bufferToFill.buffer;
    const int start = bufferToFill.startSample;
    const int wanted = bufferToFill.numSamples;
    if (! begun.load())
    {
        bufferToFill.clearActiveBufferRegion();
        return;
    }

    // Seen before the frames are counted: once finished, every frame is in the ring.
    const bool finished = feed->finished.load (std::memory_order_acquire);
    const int count = std::min (wanted, feed->fifo.getNumReady());
    {
        const auto place = feed->fifo.read (count);
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            if (channel >= (int) feed->ring.size())
            {
                buffer.clear (channel, start, wanted);
                continue;
            }
            const float* ring = feed->ring[(size_t) channel].data();
            if (place.blockSize1 > 0)
                buffer.copyFrom (channel, start, ring + place.startIndex1, place.blockSize1);
            if (place.blockSize2 > 0)
                buffer.copyFrom (channel, start + place.blockSize1, ring + place.startIndex2, place.blockSize2);
            if (count < wanted)
                buffer.clear (channel, start + count, wanted - count);
        }
    }
    played += count;
    if (finished && count < wanted)
        over = true;
}

juce::int64 SampleReader::Playback::getNextReadPosition() const
{
    return over.load() ? feed->length + 2 : played.load();
}

juce::int64 SampleReader::Playback::getTotalLength() const
{
    return feed->length;
}

SampleReader::SampleReader() : shared (std::make_shared<Shared>()) {}

SampleReader::~SampleReader()
{
    std::vector<platform::FileWaits> waiting;
    std::vector<std::unique_ptr<Playback>> unclaimed;
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->closed = true;
        for (const auto& job : shared->queue)
            waiting.push_back (job->waits);
        shared->queue.clear();
        if (shared->current != nullptr)
            waiting.push_back (shared->current->waits);
        for (const auto& feed : shared->feeds)
            waiting.push_back (feed->waits);
        for (auto& job : shared->answered)
            if (job->playback != nullptr)
                unclaimed.push_back (std::move (job->playback));
        shared->answered.clear();
    }

    // No call to a file waits any more: the threads end at once.
    for (const auto& waits : waiting)
        waits.cancel();
    shared->requestsChanged.notify_all();
    shared->feedsChanged.notify_all();
    if (shared->answering.joinable())
        shared->answering.join();
    if (shared->readingAhead.joinable())
        shared->readingAhead.join();
}

std::unique_ptr<SampleReader::Request> SampleReader::readHeader (const juce::File& file,
                                                                 std::function<void (std::optional<Header>)> done)
{
    auto job = std::make_shared<Job> (Job::Kind::header, file, timeLimit);
    job->headerDone = std::move (done);
    return request (std::move (job));
}

std::unique_ptr<SampleReader::Request> SampleReader::openForPlayback (const juce::File& file,
                                                                      std::function<void (std::unique_ptr<Playback>)> done)
{
    auto job = std::make_shared<Job> (Job::Kind::playback, file, timeLimit);
    job->playbackDone = std::move (done);
    return request (std::move (job));
}

std::unique_ptr<SampleReader::Request> SampleReader::request (std::shared_ptr<Job> job)
{
    auto handle = std::make_unique<Request> (shared, job);
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->queue.push_back (std::move (job));
    shared->startAnswering();
    shared->requestsChanged.notify_all();
    return handle;
}

void SampleReader::setTimeLimit (std::chrono::milliseconds limit)
{
    timeLimit = limit;
}

std::chrono::milliseconds SampleReader::getTimeLimit() const
{
    return timeLimit;
}

bool SampleReader::isIdle() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->answered.empty() && shared->queue.empty() && shared->current == nullptr;
}
