#pragma once

#include "platform/RegularFile.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Opens and reads sample files on threads of its own and hands what it found to the message
// thread, so that the window never waits on a sample's file: on a mount that stopped
// answering, a call to one may not return for minutes, or ever. Each request's calls to its
// file wait at most the time limit (platform::FileWaits): a file whose call takes longer
// counts as unreadable. A request dropped before its answer, and the reader going, end the
// waits of what they asked at once, so no thread of the reader is ever left in a read and
// nothing waits for one.
//
// One per process while anything holds it: juce::SharedResourcePointer<SampleReader>.
// Everything here is for the message thread, except where Playback says otherwise.
class SampleReader
{
public:
    // Of every thread it reads with.
    static constexpr const char* threadName = "Sample reader";

    SampleReader();
    // Ends every wait on a file at once, and with them its threads.
    ~SampleReader();

    SampleReader (const SampleReader&) = delete;
    SampleReader& operator= (const SampleReader&) = delete;

    // What a sample's header says.
    struct Header
    {
        juce::String embeddedTitle; // its "INAM" entry, as it is; empty when it has none
    };

    class Playback;
    struct Job;
    struct Feed;
    struct Shared;

    // A request that has not been answered yet. Its answer goes with it: one dropped before
    // then is never delivered, and the reads it was waiting on end.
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

    // The sample ready to play from its start, its first frames read; nullptr as readHeader
    // gives nothing.
    [[nodiscard]] std::unique_ptr<Request> openForPlayback (const juce::File& file,
                                                           std::function<void (std::unique_ptr<Playback>)> done);

    // Applies to requests made from now on; the platform's limit at first.
    void setTimeLimit (std::chrono::milliseconds limit);
    std::chrono::milliseconds getTimeLimit() const;

    // Every request made so far has been answered (or dropped).
    bool isIdle() const;

private:
    std::unique_ptr<Request> request (std::shared_ptr<Job> job);

    const std::shared_ptr<Shared> shared;
    std::chrono::milliseconds timeLimit = platform::fileWaitLimit;
};

// A sample played once from its start out of memory that a thread of the reader fills ahead
// of it (a few seconds at most), so that the audio thread never touches its file. Frames
// that are late (a stalled read) play as silence, and the sample goes on where it was once
// they come; a read that fails or takes longer than the limit ends it after what was read.
// Going, it ends the waits on its file, which is closed on the reader's thread.
//
// Made and destroyed on the message thread; the audio source's calls are the audio thread's
// and take no lock.
class SampleReader::Playback : public juce::PositionableAudioSource
{
public:
    Playback (std::shared_ptr<Feed>, std::weak_ptr<Shared>);
    ~Playback() override;

    double getSampleRate() const;

    // Until then it plays silence and takes nothing of the sample: a block asked for between
    // the switch to it and its start is not lost from its beginning.
    void begin() { begun = true; }

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& bufferToFill) override;

    // It plays from its start only: there is no seeking.
    void setNextReadPosition (juce::int64) override {}
    // The frames played; past the end once the sample is over.
    juce::int64 getNextReadPosition() const override;
    juce::int64 getTotalLength() const override;
    bool isLooping() const override { return false; }

private:
    const std::shared_ptr<Feed> feed;
    const std::weak_ptr<Shared> reader;
    std::atomic<bool> begun { false };
    std::atomic<juce::int64> played { 0 };
    std::atomic<bool> over { false };

    JUCE_DECLARE_NON_COPYABLE (Playback)
};
