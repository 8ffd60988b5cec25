#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Opens sample files on a thread of its own and hands what it found to the message thread,
// so that the window never waits on a sample's file: on a mount that stopped answering,
// opening or reading one may not return for minutes, or ever. A file that has not been
// read within the time limit counts as unreadable; the thread held in it is left to finish
// alone, holding only what it owns, and a new one serves the requests that follow.
//
// One per process while anything holds it: juce::SharedResourcePointer<SampleReader>.
// Everything here is for the message thread.
class SampleReader : private juce::Timer
{
public:
    // As long as the transfers wait for a block of a sample.
    static constexpr std::chrono::milliseconds defaultTimeLimit { 30000 };
    // Of every thread it reads with.
    static constexpr const char* threadName = "Sample reader";

    SampleReader();
    // Waits for no read: a thread held in one is left to finish alone.
    ~SampleReader() override;

    SampleReader (const SampleReader&) = delete;
    SampleReader& operator= (const SampleReader&) = delete;

    // What a sample's header says.
    struct Header
    {
        juce::String embeddedTitle; // its "INAM" entry, as it is; empty when it has none
    };

    struct Job;
    struct Shared;

    // A request that has not been answered yet. Its answer goes with it: one dropped before
    // then is never delivered.
    class Request
    {
    public:
        Request (std::weak_ptr<Shared>, std::shared_ptr<Job>);
        ~Request();
        Request (const Request&) = delete;
        Request& operator= (const Request&) = delete;

    private:
        std::weak_ptr<Shared> shared;
        std::shared_ptr<Job> job;
    };

    // The sample's header, or nothing when no registered format opens the file (a missing
    // or unreadable file, not a regular file, not audio) or it was not read in time.
    [[nodiscard]] std::unique_ptr<Request> readHeader (const juce::File& file,
                                                      std::function<void (std::optional<Header>)> done);

    // A reader of the sample with its header read, to play it from (its further reads are
    // the caller's); nullptr as readHeader gives nothing.
    [[nodiscard]] std::unique_ptr<Request> open (const juce::File& file,
                                                std::function<void (std::unique_ptr<juce::AudioFormatReader>)> done);

    // Lets an object that holds a sample file open go on the reader's thread: closing the
    // file may wait as long as reading it.
    void dispose (std::shared_ptr<void> object);

    // Applies to reads that start from now on.
    void setTimeLimit (std::chrono::milliseconds limit);
    std::chrono::milliseconds getTimeLimit() const { return timeLimit; }

    // Every request made so far has been answered (or dropped).
    bool isIdle() const;

    // The threads given up on that are still in their reads: they end by themselves.
    int threadsLeftInReads() const;

private:
    std::unique_ptr<Request> request (std::shared_ptr<Job> job);
    // Gives up on a read held for longer than the limit; runs while anything is asked.
    void watch();
    void timerCallback() override;

    const std::shared_ptr<Shared> shared;
    std::chrono::milliseconds timeLimit = defaultTimeLimit;
};
