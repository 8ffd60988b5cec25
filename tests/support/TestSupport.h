#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_support
{
// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }
    juce::File file() const { return juce::File (folder.string()); }

private:
    std::filesystem::path folder;
};

// Points the data folder at a fresh temporary folder for the life of the object: HOME and
// XDG_CONFIG_HOME both, so that both ways of finding it agree. Makes the ports/ folder,
// where the serial layer finds its COMn links. Create it before any thread that lists ports.
class ScopedDataFolder
{
public:
    ScopedDataFolder();
    ~ScopedDataFolder();
    ScopedDataFolder (const ScopedDataFolder&) = delete;
    ScopedDataFolder& operator= (const ScopedDataFolder&) = delete;

    // The temporary folder itself (HOME); room for samples and images beside the data folder.
    const std::filesystem::path& root() const { return folder.path(); }
    // What XDG_CONFIG_HOME names: the folder that holds PrynTrigger/Kolvex.
    std::filesystem::path configHome() const { return root() / ".config"; }
    std::filesystem::path dataFolder() const { return configHome() / "PrynTrigger" / "Kolvex"; }
    std::filesystem::path portsFolder() const { return dataFolder() / "ports"; }

private:
    TemporaryFolder folder;
    std::optional<std::string> oldHome, oldConfigHome;
};

// Checks the condition until it holds (true) or the time is up (false). Between checks it
// sleeps for 2 ms, or takes the given step instead (the GUI tests run the message loop
// there: pumpUntil in WindowTestSupport.h).
bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (60),
              const std::function<void()>& betweenChecks = {});

// Kernel ids of the threads of this process that exist now, and of the calling thread.
std::set<int> threadIds();
int currentThreadId();

// The threads of this process that exist now and were not among those given.
std::set<int> threadsStartedSince (const std::set<int>& before);

// Waits until none of the given threads exists any more.
bool waitForThreadsToEnd (const std::set<int>& threads, std::chrono::milliseconds timeout);

// Waits until one of the given threads is blocked in one of the given system calls (as
// /proc/self/task/<id>/syscall tells).
bool waitForSystemCall (const std::set<int>& threads, const std::set<long>& calls, std::chrono::milliseconds timeout);

// A pseudo-terminal that nothing writes to: a read of its slave waits for ever. The line
// is raw, so that one byte lets such a read go.
class SilentTerminal
{
public:
    SilentTerminal();
    ~SilentTerminal();
    SilentTerminal (const SilentTerminal&) = delete;
    SilentTerminal& operator= (const SilentTerminal&) = delete;

    const std::string& slavePath() const { return slave; }

    // Whether a descriptor of this process is open on the slave.
    bool slaveOpenHere() const;
    // One byte for whoever reads the slave.
    void feed() const;

private:
    int master = -1;
    std::string slave;
};

// Lets a reader of this process that is stuck on one of the named pipes or silent terminals
// go, once the deadline has passed: the pipe's writing end is opened and closed, a byte is
// written to the terminal, again and again until the watchdog goes. So a test that would
// hang fails instead.
class StuckReaderWatchdog
{
public:
    explicit StuckReaderWatchdog (std::vector<std::string> pipes, std::vector<const SilentTerminal*> terminals = {},
                                  std::chrono::milliseconds deadline = std::chrono::seconds (10));
    ~StuckReaderWatchdog();
    StuckReaderWatchdog (const StuckReaderWatchdog&) = delete;
    StuckReaderWatchdog& operator= (const StuckReaderWatchdog&) = delete;

    // True when something was stuck on a pipe or a terminal at the deadline.
    bool hadToRelease() const { return released; }

private:
    void watch();

    const std::vector<std::string> pipes;
    const std::vector<const SilentTerminal*> terminals;
    const std::chrono::milliseconds deadline;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    std::atomic<bool> released { false };
    std::thread thread;
};

// Files this process writes cannot grow beyond the size while the object lives, as on a disk
// that is nearly full (SIGXFSZ ignored: a write past it fails with EFBIG). The limit is the
// process's: no other thread may be writing files meanwhile.
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit (unsigned long long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit (const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator= (const ScopedFileSizeLimit&) = delete;

private:
    unsigned long long previousSoft = 0, previousHard = 0;
    void (*oldAction) (int) = nullptr;
};

// Sets an environment variable (or, given no value, removes it) for the life of the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

private:
    std::string variable;
    std::optional<std::string> previous;
};

// Plays a program started in the given folder, for the life of the object: that is where
// the built-in samples and the firmware image are looked up.
class ScopedStartFolder
{
public:
    explicit ScopedStartFolder (const std::filesystem::path& folder);
    ~ScopedStartFolder();
    ScopedStartFolder (const ScopedStartFolder&) = delete;
    ScopedStartFolder& operator= (const ScopedStartFolder&) = delete;

private:
    std::filesystem::path previous;
};

// The lines of a text file; none when it cannot be read.
std::vector<std::string> linesOf (const std::filesystem::path& file);
// The rest of each line that starts with the prefix.
std::vector<std::string> linesStartingWith (const std::vector<std::string>& lines, const std::string& prefix);

// Whether the process has ended and been waited for: not even a zombie is left.
bool processGone (int pid);

// The processes this process has started that are still there (running, or ended and not
// yet waited for), and the command line of a process, its arguments separated by blanks
// (empty for one that has ended, or that is still starting its program).
std::vector<int> childProcessIds();
std::string commandLineOf (int pid);

// The name of a process this one has started (its program's file name, which it keeps after
// it has ended), once it has started its program: a process just forked still has this
// one's name for a moment. Empty when it is gone, or still has this one's name after the time.
std::string startedProgramName (int pid, std::chrono::milliseconds timeout = std::chrono::seconds (10));

// Runs a test in another working directory (its name taken as bytes), and goes back
// afterwards.
class ScopedWorkingDirectory
{
public:
    explicit ScopedWorkingDirectory (const std::filesystem::path& folder);
    explicit ScopedWorkingDirectory (const juce::File& folder);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory (const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator= (const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path previous;
};

// Writes a 16-bit (or 24/32-bit) PCM WAV file with JUCE's own writer. Each inner vector
// is one channel; an empty title writes no "INAM" entry.
void writeWav (const juce::File& file, double sampleRate,
               const std::vector<std::vector<float>>& channels,
               const juce::String& title = {}, int bitsPerSample = 16);

// The file's samples as the format's own reader gives them, one vector a channel; empty
// when no reader opens the file.
std::vector<std::vector<float>> readChannels (const juce::File& file);

// A channel of n samples of a sine at the given frequency and amplitude.
std::vector<float> sine (int numSamples, double sampleRate, double frequency, float amplitude = 0.5f);
} // namespace testing_support
