#include "ui/SampleReader.h"

#include "platform/SampleFiles.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

struct SampleReader::Job
{
    enum class Kind
    {
        header,
        open,
        dispose
    };

    Job (Kind k, juce::File f) : kind (k), file (std::move (f)) {}

    const Kind kind;
    const juce::File file;
    std::shared_ptr<void> object; // to dispose; the reading thread's alone once queued

    // Under the mutex. A job whose request went is never answered.
    bool cancelled = false;
    // Set under the mutex by the thread that read the file, taken by the message thread.
    std::optional<Header> header;
    std::unique_ptr<juce::AudioFormatReader> reader;

    // Message thread only.
    std::function<void (std::optional<Header>)> headerDone;
    std::function<void (std::unique_ptr<juce::AudioFormatReader>)> openDone;
};

// What the message thread and every reading thread, current or left behind, share. A
// reading thread holds a share of it, and of nothing else of the reader's.
struct SampleReader::Shared : std::enable_shared_from_this<SampleReader::Shared>
{
    struct Worker
    {
        bool abandoned = false;
        std::shared_ptr<Job> current;
        Clock::time_point deadline;
    };

    // A reading thread's life: its own formats, the jobs of the queue in turn.
    void serve (const std::shared_ptr<Worker>& self);
    // Message thread: hands the answers over.
    void deliver();
    // With the mutex held: a delivery is on its way to the message thread.
    void postDelivery();
    // With the mutex held, message thread: a thread for the queue when none serves it.
    void startWorkerIfNeeded();
    void queueDisposal (std::shared_ptr<void> object);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;
    std::vector<std::shared_ptr<Job>> answered;
    std::shared_ptr<Worker> worker; // the thread that serves the queue, if any
    std::chrono::milliseconds timeLimit = defaultTimeLimit;
    bool deliveryPosted = false;
    bool closed = false; // the reader has gone: nothing is posted any more
    int leftInReads = 0; // threads given up on that have not returned yet

    std::thread thread; // message thread only: the current worker's
};

namespace
{
struct Answer
{
    std::optional<SampleReader::Header> header;
    std::unique_ptr<juce::AudioFormatReader> reader;
};

Answer readFile (SampleReader::Job& job, juce::AudioFormatManager& formats)
{
    Answer answer;
    if (job.kind == SampleReader::Job::Kind::dispose)
    {
        job.object.reset();
        return answer;
    }

    try
    {
        auto reader = platform::createReaderFor (formats, job.file);
        if (reader == nullptr)
            return answer;
        if (job.kind == SampleReader::Job::Kind::header)
            answer.header = SampleReader::Header { reader->metadataValues.getValue ("INAM", {}) };
        else
            answer.reader = std::move (reader);
    }
    catch (const std::exception&)
    {
        // Memory ran out on a header claiming too much: unreadable, as any other failure.
        answer = {};
    }
    return answer;
}
} // namespace

void SampleReader::Shared::serve (const std::shared_ptr<Worker>& self)
{
    juce::Thread::setCurrentThreadName (threadName);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        wake.wait (lock, [&] { return self->abandoned || closed || ! queue.empty(); });
        if (self->abandoned)
        {
            --leftInReads;
            return;
        }
        if (queue.empty())
            return;

        auto job = std::move (queue.front());
        queue.pop_front();
        self->current = job;
        self->deadline = Clock::now() + timeLimit;
        lock.unlock();

        auto answer = readFile (*job, formats);

        lock.lock();
        self->current.reset();
        if (! self->abandoned && ! closed && ! job->cancelled && job->kind != Job::Kind::dispose)
        {
            job->header = std::move (answer.header);
            job->reader = std::move (answer.reader);
            answered.push_back (std::move (job));
            postDelivery();
        }
        else
        {
            // Unwanted: closed here, where waiting on the file harms nobody.
            lock.unlock();
            answer = {};
            job.reset();
            lock.lock();
        }
        if (self->abandoned)
        {
            --leftInReads;
            return;
        }
    }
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
    }

    for (auto& job : ready)
    {
        // An answer may drop the requests after it (a strip shown anew): looked at one by one.
        if (job->cancelled)
        {
            if (job->reader != nullptr)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                queueDisposal (std::shared_ptr<juce::AudioFormatReader> (std::move (job->reader)));
            }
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
            auto done = std::move (job->openDone);
            job->openDone = nullptr;
            if (done)
                done (std::move (job->reader));
        }
    }
}

void SampleReader::Shared::startWorkerIfNeeded()
{
    if (worker != nullptr || queue.empty())
        return;

    auto fresh = std::make_shared<Worker>();
    try
    {
        if (thread.joinable())
            thread.detach();
        thread = std::thread ([shared = shared_from_this(), fresh] { shared->serve (fresh); });
        worker = std::move (fresh);
        if (closed)
            thread.detach(); // it only closes what is left, and nobody waits for it
    }
    catch (const std::system_error&)
    {
        // No thread to read with: what was asked is unreadable; disposals wait for the next.
        for (auto it = queue.begin(); it != queue.end();)
        {
            if ((*it)->kind == Job::Kind::dispose)
            {
                ++it;
                continue;
            }
            answered.push_back (std::move (*it));
            it = queue.erase (it);
        }
        postDelivery();
    }
}

void SampleReader::Shared::queueDisposal (std::shared_ptr<void> object)
{
    auto job = std::make_shared<Job> (Job::Kind::dispose, juce::File());
    job->object = std::move (object);
    queue.push_back (std::move (job));
    startWorkerIfNeeded();
    wake.notify_all();
}

SampleReader::Request::Request (std::weak_ptr<Shared> s, std::shared_ptr<Job> j) : shared (std::move (s)), job (std::move (j)) {}

SampleReader::Request::~Request()
{
    const auto reader = shared.lock();
    if (reader == nullptr)
        return;
    const std::lock_guard<std::mutex> lock (reader->mutex);
    job->cancelled = true;
    job->headerDone = nullptr;
    job->openDone = nullptr;
    auto& queue = reader->queue;
    queue.erase (std::remove (queue.begin(), queue.end(), job), queue.end());
}

SampleReader::SampleReader() : shared (std::make_shared<Shared>()) {}

SampleReader::~SampleReader()
{
    stopTimer();

    std::unique_lock<std::mutex> lock (shared->mutex);
    shared->closed = true;

    // Unanswered requests go; what holds a file open is still closed on a reading thread.
    auto& queue = shared->queue;
    queue.erase (std::remove_if (queue.begin(), queue.end(), [] (const auto& job) { return job->kind != Job::Kind::dispose; }),
                 queue.end());
    std::vector<std::shared_ptr<void>> unclaimed;
    for (auto& job : shared->answered)
        if (job->reader != nullptr)
            unclaimed.emplace_back (std::shared_ptr<juce::AudioFormatReader> (std::move (job->reader)));
    shared->answered.clear();
    for (auto& object : unclaimed)
        shared->queueDisposal (std::move (object));

    // A thread in a read is left to it; an idle one ends at once.
    if (shared->worker != nullptr && shared->worker->current != nullptr)
    {
        ++shared->leftInReads;
        shared->worker->abandoned = true;
        shared->worker.reset();
        shared->thread.detach();
        shared->startWorkerIfNeeded();
    }
    const bool idle = shared->worker != nullptr && queue.empty();
    shared->wake.notify_all();
    lock.unlock();

    if (shared->thread.joinable())
    {
        if (idle)
            shared->thread.join();
        else
            shared->thread.detach();
    }
}

std::unique_ptr<SampleReader::Request> SampleReader::readHeader (const juce::File& file,
                                                                 std::function<void (std::optional<Header>)> done)
{
    auto job = std::make_shared<Job> (Job::Kind::header, file);
    job->headerDone = std::move (done);
    return request (std::move (job));
}

std::unique_ptr<SampleReader::Request> SampleReader::open (const juce::File& file,
                                                           std::function<void (std::unique_ptr<juce::AudioFormatReader>)> done)
{
    auto job = std::make_shared<Job> (Job::Kind::open, file);
    job->openDone = std::move (done);
    return request (std::move (job));
}

std::unique_ptr<SampleReader::Request> SampleReader::request (std::shared_ptr<Job> job)
{
    auto handle = std::make_unique<Request> (shared, job);
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->queue.push_back (std::move (job));
        shared->startWorkerIfNeeded();
        shared->wake.notify_all();
    }
    if (! isTimerRunning())
        watch();
    return handle;
}

void SampleReader::dispose (std::shared_ptr<void> object)
{
    if (object == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        shared->queueDisposal (std::move (object));
    }
    if (! isTimerRunning())
        watch();
}

void SampleReader::setTimeLimit (std::chrono::milliseconds limit)
{
    timeLimit = limit;
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->timeLimit = limit;
}

bool SampleReader::isIdle() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    const auto asked = [] (const std::shared_ptr<Job>& job) { return job != nullptr && job->kind != Job::Kind::dispose; };
    return shared->answered.empty() && std::none_of (shared->queue.begin(), shared->queue.end(), asked)
           && (shared->worker == nullptr || ! asked (shared->worker->current));
}

int SampleReader::threadsLeftInReads() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->leftInReads;
}

void SampleReader::timerCallback()
{
    watch();
}

void SampleReader::watch()
{
    std::optional<std::chrono::milliseconds> next;
    {
        const std::lock_guard<std::mutex> lock (shared->mutex);
        const auto now = Clock::now();
        auto& serving = shared->worker;
        if (serving != nullptr && serving->current != nullptr && now >= serving->deadline)
        {
            // Held in a read for longer than anyone waits: that request is answered as
            // unreadable, and the thread is left to its read with what it holds.
            auto late = serving->current;
            ++shared->leftInReads;
            serving->abandoned = true;
            serving.reset();
            shared->thread.detach();
            if (late->kind != Job::Kind::dispose && ! late->cancelled)
            {
                shared->answered.push_back (std::move (late));
                shared->postDelivery();
            }
            shared->startWorkerIfNeeded();
        }

        if (serving != nullptr && serving->current != nullptr)
            next = std::chrono::ceil<std::chrono::milliseconds> (serving->deadline - now);
        else if (! shared->queue.empty())
            next = shared->timeLimit; // it will have started by then
    }

    if (next.has_value())
        startTimer ((int) std::max<std::chrono::milliseconds::rep> (1, next->count()));
    else
        stopTimer();
}
