/*
 * Helpers that tests use to change the process's surroundings for a while and to watch its
 * threads, children and files. Several scoped types save one piece of process-wide state in their
 * constructor and put it back in their destructor: environment variables, the file size limit with
 * the SIGXFSZ action, the start folder and the working directory. Because each restores exactly
 * what it saved, nested ones restore correctly only when destroyed in reverse order. Thread and
 * process observation reads /proc, and most of the waiting goes through waitFor's polling loop.
 * StuckReaderWatchdog runs its own thread that, after a deadline, keeps unblocking readers stuck
 * on named pipes or silent pseudo-terminals; the audio helpers write and read WAV files through
 * JUCE.
 */
#include "tests/support/TestSupport.h"

#include "platform/StartFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support
{
TemporaryFolder::TemporaryFolder()
{
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;)
    {
        folder = base / ("kolvex-test-" + std::to_string (random()) + std::to_string (random()));
        // false means the random name already exists, so another name is drawn.
        if (std::filesystem::create_directory (folder))
            break;
    }
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all (folder, ignored);
}

namespace
{
std::optional<std::string> environment (const char* name)
{
    if (const char* value = std::getenv (name))
        return std::string (value);
    return std::nullopt;
}

void restore (const char* name, const std::optional<std::string>& value)
{
    if (value)
        ::setenv (name, value->c_str(), 1);
    else
        ::unsetenv (name);
}
} // namespace

// Both variables are pointed into root() and configHome(). A variable that was unset before is
// unset again on destruction rather than set to empty.
ScopedDataFolder::ScopedDataFolder()
    : oldHome (environment ("HOME")), oldConfigHome (environment ("XDG_CONFIG_HOME"))
{
    ::setenv ("HOME", root().c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", configHome().c_str(), 1);
    std::filesystem::create_directories (portsFolder());
}

ScopedDataFolder::~ScopedDataFolder()
{
    restore ("HOME", oldHome);
    restore ("XDG_CONFIG_HOME", oldConfigHome);
}

// condition is checked before the clock, so a true condition returns at once even with a zero
// timeout. After the deadline it is still checked once more. betweenChecks fully replaces the 2 ms
// sleep; for example, a 10 ms timeout with the default sleep checks about six times.
bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds timeout,
              const std::function<void()>& betweenChecks)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (betweenChecks)
            betweenChecks();
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

std::set<int> threadIds()
{
    std::set<int> ids;
    // Each entry under /proc/self/task is named by one thread id of this process.
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        ids.insert (std::stoi (entry.path().filename().string()));
    return ids;
}

int currentThreadId()
{
    return static_cast<int> (::gettid());
}

// A thread that both started and ended between the two listings is never seen.
std::set<int> threadsStartedSince (const std::set<int>& before)
{
    std::set<int> added;
    for (const auto id : threadIds())
        if (before.count (id) == 0)
            added.insert (id);
    return added;
}

bool waitForThreadsToEnd (const std::set<int>& threads, std::chrono::milliseconds timeout)
{
    return waitFor ([&threads] {
        const auto now = threadIds();
        return std::none_of (threads.begin(), threads.end(), [&now] (int id) { return now.count (id) != 0; });
    }, timeout);
}

bool waitForSystemCall (const std::set<int>& threads, const std::set<long>& calls, std::chrono::milliseconds timeout)
{
    return waitFor ([&] {
        return std::any_of (threads.begin(), threads.end(), [&calls] (int id) {
            // The number of the call the thread is blocked in; "running" while it runs.
            std::ifstream in ("/proc/self/task/" + std::to_string (id) + "/syscall");
            std::string number;
            in >> number;
            return ! number.empty() && std::isdigit (static_cast<unsigned char> (number[0]))
                   && calls.count (std::stol (number)) != 0;
        });
    }, timeout);
}

SilentTerminal::SilentTerminal()
{
    master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    // grantpt and unlockpt must both succeed before the slave side can be opened; ptsname_r then
    // gives its path.
    if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0)
        throw std::runtime_error ("no pseudo-terminal");
    char name[128] {};
    if (::ptsname_r (master, name, sizeof (name)) != 0)
        throw std::runtime_error ("no pseudo-terminal name");
    slave = name;

    // Raw mode turns off echo and line buffering. A byte written to master reaches a reader of the
    // slave as it is, and nothing comes back to master.
    struct termios line {};
    if (::tcgetattr (master, &line) == 0)
    {
        ::cfmakeraw (&line);
        ::tcsetattr (master, TCSANOW, &line);
    }
}

SilentTerminal::~SilentTerminal()
{
    if (master >= 0)
        ::close (master);
}

bool SilentTerminal::slaveOpenHere() const
{
    struct stat terminal {};
    if (::stat (slave.c_str(), &terminal) != 0)
        return false;
    std::error_code error;
    // Each /proc/self/fd entry is a link that stat follows. A character device with the slave's
    // device number means something in this process has the slave open; the iterator's own
    // descriptor is a directory and never matches.
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd", error))
    {
        struct stat open {};
        if (::stat (entry.path().c_str(), &open) == 0 && S_ISCHR (open.st_mode) && open.st_rdev == terminal.st_rdev)
            return true;
    }
    return false;
}

void SilentTerminal::feed() const
{
    const char byte = '\n';
    // One newline is enough to wake a read blocked on the slave; a failed write is ignored.
    [[maybe_unused]] const auto written = ::write (master, &byte, 1);
}

// watch starts on the new thread at once and reads pipes, terminals and deadline. Members are
// initialised in declaration order, not in this list's order, so these must be declared before
// thread.
StuckReaderWatchdog::StuckReaderWatchdog (std::vector<std::string> pipePaths, std::vector<const SilentTerminal*> silentTerminals,
                                          std::chrono::milliseconds after)
    : pipes (std::move (pipePaths)), terminals (std::move (silentTerminals)), deadline (after), thread ([this] { watch(); })
{
}

StuckReaderWatchdog::~StuckReaderWatchdog()
{
    {
        // finished is set under the mutex, so watch cannot miss it between testing the predicate
        // and starting to wait; join then waits out any sweep in progress.
        const std::lock_guard<std::mutex> lock (mutex);
        finished = true;
    }
    wake.notify_all();
    thread.join();
}

void StuckReaderWatchdog::watch()
{
    std::unique_lock<std::mutex> lock (mutex);
    // If finished becomes true within the deadline, nothing is touched. Otherwise the sweep
    // repeats every 20 ms until the destructor sets finished.
    if (wake.wait_for (lock, deadline, [this] { return finished; }))
        return;

    while (! finished)
    {
        // A writer's open without waiting succeeds only while a reader has the pipe open or
        // waits in its open.
        for (const auto& pipe : pipes)
        {
            // The open completes a reader waiting in its own open, and the close then lets a
            // reader blocked in read see end of file. With no reader, the open fails (ENXIO) and
            // nothing is marked.
            const int fd = ::open (pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
            {
                ::close (fd);
                // Written while the lock is held, as is everything else watch touches.
                released = true;
            }
        }
        for (const auto* terminal : terminals)
        {
            if (terminal->slaveOpenHere())
            {
                terminal->feed();
                released = true;
            }
        }
        wake.wait_for (lock, std::chrono::milliseconds (20), [this] { return finished; });
    }
}

ScopedFileSizeLimit::ScopedFileSizeLimit (unsigned long long bytes)
{
    rlimit previous {};
    ::getrlimit (RLIMIT_FSIZE, &previous);
    previousSoft = previous.rlim_cur;
    previousHard = previous.rlim_max;
    oldAction = std::signal (SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard limit stays, so the destructor can raise the soft
    // limit back. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending
    // the process.
    const rlimit limit { static_cast<rlim_t> (bytes), previous.rlim_max };
    ::setrlimit (RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit()
{
    const rlimit previous { static_cast<rlim_t> (previousSoft), static_cast<rlim_t> (previousHard) };
    ::setrlimit (RLIMIT_FSIZE, &previous);
    std::signal (SIGXFSZ, oldAction);
}

ScopedEnvironment::ScopedEnvironment (const char* name, std::optional<std::string> value)
    : variable (name), previous (environment (name))
{
    // An empty optional unsets the variable for the object's lifetime.
    restore (name, value);
}

ScopedEnvironment::~ScopedEnvironment()
{
    restore (variable.c_str(), previous);
}

ScopedStartFolder::ScopedStartFolder (const std::filesystem::path& folder) : previous (platform::startFolder())
{
    platform::setStartFolder (folder);
}

ScopedStartFolder::~ScopedStartFolder()
{
    platform::setStartFolder (previous);
}

std::vector<std::string> linesOf (const std::filesystem::path& file)
{
    // getline drops the newline, and binary mode keeps any carriage return; a last line without a
    // newline is still returned.
    std::ifstream in (file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

std::vector<std::string> linesStartingWith (const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.rfind (prefix, 0) == 0)
            found.push_back (line.substr (prefix.size()));
    return found;
}

bool processGone (int pid)
{
    std::error_code error;
    // A zombie child still has its /proc entry, so an unreaped child is not gone. An error while
    // checking also counts as not gone.
    return ! std::filesystem::exists ("/proc/" + std::to_string (pid), error) && ! error;
}

std::vector<int> childProcessIds()
{
    std::vector<int> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc", error))
    {
        const auto name = entry.path().filename().string();
        // Only numeric entries are processes. One that ends mid-scan yields an empty status stream
        // and is skipped.
        if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        std::ifstream status (entry.path() / "status");
        for (std::string line; std::getline (status, line);)
        {
            if (line.rfind ("PPid:", 0) == 0)
            {
                if (std::stoi (line.substr (5)) == ::getpid())
                    children.push_back (std::stoi (name));
                break;
            }
        }
    }
    return children;
}

std::string commandLineOf (int pid)
{
    std::ifstream commandLine ("/proc/" + std::to_string (pid) + "/cmdline");
    std::string text;
    for (std::string argument; std::getline (commandLine, argument, '\0');)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

namespace
{
std::string processName (const std::string& process)
{
    std::ifstream in ("/proc/" + process + "/comm");
    std::string name;
    std::getline (in, name);
    return name;
}
} // namespace

std::string startedProgramName (int pid, std::chrono::milliseconds timeout)
{
    // A forked child keeps its parent's name until exec replaces it, so a differing name means the
    // new program has started. If it is still the same at the timeout, the result is empty.
    const auto own = processName ("self");
    std::string name;
    waitFor ([&] {
        name = processName (std::to_string (pid));
        return name != own;
    }, timeout);
    return name == own ? std::string() : name;
}

ScopedWorkingDirectory::ScopedWorkingDirectory (const std::filesystem::path& folder)
    : previous (std::filesystem::current_path())
{
    std::filesystem::current_path (folder);
}

ScopedWorkingDirectory::ScopedWorkingDirectory (const juce::File& folder)
    : ScopedWorkingDirectory (std::filesystem::path (folder.getFullPathName().toStdString()))
{
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    // Going back can fail, for example if the previous folder was removed meanwhile; the error is
    // ignored.
    std::error_code ignored;
    std::filesystem::current_path (previous, ignored);
}

void writeWav (const juce::File& file, double sampleRate,
               const std::vector<std::vector<float>>& channels,
               const juce::String& title, int bitsPerSample)
{
    ASSERT_FALSE (channels.empty());
    // FileOutputStream writes after the end of an existing file, so any old file is removed first.
    file.deleteFile();
    juce::WavAudioFormat format;
    juce::StringPairArray metadata;
    if (title.isNotEmpty())
        metadata.set ("INAM", title);

    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk());
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), sampleRate, (unsigned int) channels.size(),
                                bitsPerSample, metadata, 0));
    ASSERT_NE (writer, nullptr);
    // Each ASSERT returns only from this function, so a caller must check for a fatal failure.
    // Before this release, a failed assert frees the stream through its unique_ptr; after it, the
    // writer frees it.
    stream.release(); // the writer owns the stream now

    const auto length = (int) channels.front().size();
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
    {
        // Every channel must match the first channel's length, because one length is written for
        // all of them.
        ASSERT_EQ ((int) channel.size(), length);
        pointers.push_back (channel.data());
    }
    ASSERT_TRUE (writer->writeFromFloatArrays (pointers.data(), (int) pointers.size(), length));
}

std::vector<std::vector<float>> readChannels (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    // A missing or unrecognised file gives no reader and an empty result.
    if (reader == nullptr)
        return {};
    // The buffer holds the whole file at once, sized from lengthInSamples cast to int.
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        channels.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
    return channels;
}

std::vector<float> sine (int numSamples, double sampleRate, double frequency, float amplitude)
{
    std::vector<float> samples ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        samples[(size_t) i] = amplitude * (float) std::sin (2.0 * M_PI * frequency * i / sampleRate);
    return samples;
}
} // namespace testing_support
