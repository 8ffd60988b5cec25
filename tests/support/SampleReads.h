#pragma once

#include "tests/support/FaultyFileSystem.h"
#include "tests/support/WindowTestSupport.h"
#include "ui/SampleReader.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/syscall.h>

namespace testing_support
{
// Runs the message loop until the sample reader has answered everything asked of it so far:
// the strips and rows show their samples' titles from then on.
inline bool waitForSampleReads (std::chrono::milliseconds timeout = std::chrono::seconds (60))
{
    const juce::SharedResourcePointer<SampleReader> reader;
    return pumpUntil ([&reader] { return reader->isIdle(); }, timeout);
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

// A sample served by a FaultyFileSystem with every request about it held from the object's
// making on, watched from the message thread: the sample reader's thread held in it, the
// message thread's ticks meanwhile, how long the program took to give up on it, and that
// nothing comes of the held call once it is let go.
class HeldRead
{
public:
    // Make it before what reads the file asks for it, and before the reader's thread that
    // is to read it starts.
    HeldRead (FaultyFileSystem& f, std::string fileName, const std::filesystem::path& backing)
        : fileSystem (f), name (std::move (fileName)), path (fileSystem.add (name, { backing, {}, {}, {} }))
    {
        fileSystem.hold (name);
    }

    juce::File file() const { return juce::File (path.string()); }

    // Waits until a request about the file is held for one of the reader's threads, waiting
    // in the kernel for the file (in a system call other than a futex's).
    bool waitUntilHeld()
    {
        if (! pumpUntil ([this] { return fileSystem.held (name) > heldBefore; }))
            return false;
        bool inTheKernel = false;
        for (const int id : threadsStartedSince (threadsBefore))
        {
            const auto task = "/proc/self/task/" + std::to_string (id);
            std::string threadName;
            long call = -1;
            std::getline (std::ifstream (task + "/comm"), threadName);
            std::ifstream (task + "/syscall") >> call;
            inTheKernel = inTheKernel || (threadName == SampleReader::threadName && call >= 0 && call != SYS_futex);
        }
        EXPECT_TRUE (inTheKernel) << "no thread of the reader's own reads the file";
        ticksWhenHeld = meter.ticks;
        return true;
    }

    // Once the program has given up on the read: not before the limit, while the message
    // thread went on serving its timer, and with the read still held.
    void expectGivenUpOn (std::chrono::milliseconds limit)
    {
        EXPECT_GE (std::chrono::duration<double> (std::chrono::steady_clock::now() - asked).count(),
                   std::chrono::duration<double> (limit).count())
            << "given up on before the limit";
        EXPECT_GE (meter.ticks - ticksWhenHeld, 3) << "the message thread waited on the file";
        expectStillHeld ("the read was let go by the file system, not given up on");
    }

    void expectStillHeld (const char* otherwise) { EXPECT_FALSE (fileSystem.gaveUp (name)) << otherwise; }

    // Lets the held calls go, late, and waits until the thread left in them has closed the
    // file and whatever it could have posted has been handled.
    bool releaseLate()
    {
        const int closedBefore = fileSystem.closes (name);
        fileSystem.release (name);
        return pumpUntil ([&] { return fileSystem.closes (name) > closedBefore; }) && pumpPostedMessages();
    }

    // Holds the file's requests again, for a read asked for from now on.
    void holdAgain()
    {
        fileSystem.hold (name);
        heldBefore = fileSystem.held (name);
        asked = std::chrono::steady_clock::now();
    }

private:
    FaultyFileSystem& fileSystem;
    const std::string name;
    const std::filesystem::path path;
    int heldBefore = 0;
    const std::set<int> threadsBefore = threadIds();
    TickCounter meter;
    int ticksWhenHeld = 0;
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
};
} // namespace testing_support
