#pragma once

#include "tests/support/WindowTestSupport.h"
#include "ui/SampleReader.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

namespace testing_support
{
// Runs the message loop until the sample reader has answered everything asked of it so far:
// the strips and rows show their samples' titles from then on.
inline bool waitForSampleReads (std::chrono::milliseconds timeout = std::chrono::seconds (60))
{
    const juce::SharedResourcePointer<SampleReader> reader;
    return pumpUntil ([&reader] { return reader->isIdle(); }, timeout);
}

// The sample reader's threads that were not among those given: the thread of a read that a
// test holds, which is left to finish alone.
inline std::set<int> readerThreadsStartedSince (const std::set<int>& before)
{
    std::set<int> found;
    for (const int id : threadsStartedSince (before))
    {
        std::string name;
        std::getline (std::ifstream ("/proc/self/task/" + std::to_string (id) + "/comm"), name);
        if (name == SampleReader::threadName)
            found.insert (id);
    }
    return found;
}

inline double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

// A 10 ms timer on the message thread, counting its ticks: a message thread held in a read
// of a file counts none.
struct TickCounter : juce::Timer
{
    TickCounter() { startTimer (10); }
    ~TickCounter() override { stopTimer(); }
    void timerCallback() override { ++ticks; }

    std::atomic<int> ticks { 0 };
};
} // namespace testing_support
