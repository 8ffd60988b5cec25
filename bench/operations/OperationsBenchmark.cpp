// Prints four figures:
//  1. a synchronisation of sixty one-second 44.1 kHz stereo samples to the device simulator
//     (in a child process) over a pseudo-terminal: wall time, and this process's own CPU
//     time per megabyte sent;
//  2. the same number of bytes pushed through a pseudo-terminal by a plain writer and reader;
//  3. the sample conversion alone (a WAV file held in memory, read and converted as the
//     synchronisation does), in output frames per second of one core;
//  4. a synchronisation whose only sample is a 500 MB WAV file, run in a child process:
//     its peak resident memory above the idle process, the time from the start of the run
//     to the first audio chunk at the device, wall time and CPU per megabyte sent.
// Usage: operations_bench [runs] [sync-only] [no-large] [large-mb N]
//   (default 3 runs, the median run reported; sync-only skips 3, no-large skips 4)

#include "operations/SampleConversion.h"
#include "operations/SynchronizationThread.h"
#include "platform/DataFolder.h"
#include "platform/SerialBackend.h"
#include "tests/support/TestSupport.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int numTracks = 60;
constexpr int sampleRate = 44100;
constexpr int deviceRate = 48820;
constexpr size_t chunkFrameBytes = 12 + 16392;    // one audio chunk on the wire
constexpr size_t trackFrameBytes = 12 + 28;
constexpr size_t sceneFrameBytes = 12 + 44;
constexpr size_t probeBytes = 8;

struct CpuTimes
{
    double user = 0.0;
    double system = 0.0;
    double total() const { return user + system; }
    CpuTimes operator- (const CpuTimes& other) const { return { user - other.user, system - other.system }; }
};

CpuTimes processCpu()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    return { (double) usage.ru_utime.tv_sec + (double) usage.ru_utime.tv_usec / 1e6,
             (double) usage.ru_stime.tv_sec + (double) usage.ru_stime.tv_usec / 1e6 };
}

double threadCpuSeconds()
{
    timespec now {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec / 1e9;
}

size_t bytesOfOneSync()
{
    const size_t frames = (size_t) ((int64_t) sampleRate * deviceRate / sampleRate);
    const size_t chunks = (frames + 2047) / 2048;
    return probeBytes + numTracks * (chunks * chunkFrameBytes + trackFrameBytes) + 20 * sceneFrameBytes;
}

struct SyncFigures
{
    double wallSeconds;
    CpuTimes cpu;
};

// One synchronisation against a simulator that runs in a child process, so that only the
// synchronising side's CPU time is counted here.
SyncFigures synchroniseOnce (const std::shared_ptr<Configuration>& configuration)
{
    int ready[2];
    int done[2];
    if (::pipe (ready) != 0 || ::pipe (done) != 0)
        std::abort();

    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (ready[0]);
        ::close (done[1]);
        {
            devicesim::Options options;
            options.dataFolder = platform::dataFolder(); // where the synchronisation looks
            options.comNumber = 1;
            devicesim::Simulator device (options);
            const char byte = 1;
            if (::write (ready[1], &byte, 1) != 1)
                ::_exit (2);
            char ignored;
            while (::read (done[0], &ignored, 1) < 0)
            {
            }
            if (device.sceneCount() != 20 || device.trackCount() != numTracks)
                ::_exit (3);
        }
        ::_exit (0);
    }

    ::close (ready[1]);
    ::close (done[0]);
    char byte;
    if (::read (ready[0], &byte, 1) != 1)
        std::abort();

    const auto cpuBefore = processCpu();
    const auto start = Clock::now();
    {
        SynchronizationThread worker;
        worker.setConfiguration (configuration);
        worker.start();
        // Waiting in the join: a poll every millisecond would count in the CPU time.
        worker.waitForRun();
        if (worker.getProgress() != 100)
        {
            std::fprintf (stderr, "synchronisation failed: %s\n", worker.getStatus().c_str());
            std::exit (1);
        }
    }
    const auto wall = std::chrono::duration<double> (Clock::now() - start).count();
    const auto cpu = processCpu() - cpuBefore;

    ::close (done[1]);
    int status = 0;
    ::waitpid (child, &status, 0);
    ::close (ready[0]);
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        std::fprintf (stderr, "the simulator did not receive everything (%d)\n", status);
        std::exit (1);
    }
    return { wall, cpu };
}

struct PlainFigures
{
    double wallSeconds;
    double writerCpuSeconds;
};

// The same number of bytes through a raw pseudo-terminal: written to the slave in
// chunk-sized writes (as the serial port does), read from the master.
PlainFigures plainLink (size_t totalBytes)
{
    const int master = ::posix_openpt (O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0)
        std::abort();
    const int slave = ::open (::ptsname (master), O_RDWR | O_NOCTTY);
    termios settings {};
    ::tcgetattr (slave, &settings);
    ::cfmakeraw (&settings);
    ::cfsetspeed (&settings, B38400);
    ::tcsetattr (slave, TCSANOW, &settings);

    const auto start = Clock::now();
    const double writerCpuBefore = threadCpuSeconds();
    std::thread reader ([master, totalBytes] {
        std::vector<char> buffer (65536);
        size_t received = 0;
        while (received < totalBytes)
        {
            const auto n = ::read (master, buffer.data(), buffer.size());
            if (n <= 0)
                std::abort();
            received += (size_t) n;
        }
    });

    std::vector<char> frame (chunkFrameBytes, 0x55);
    for (size_t sent = 0; sent < totalBytes;)
    {
        const size_t want = std::min (frame.size(), totalBytes - sent);
        for (size_t done = 0; done < want;)
        {
            const auto n = ::write (slave, frame.data() + done, want - done);
            if (n <= 0)
                std::abort();
            done += (size_t) n;
        }
        sent += want;
    }
    const double writerCpu = threadCpuSeconds() - writerCpuBefore;
    reader.join();
    const auto seconds = std::chrono::duration<double> (Clock::now() - start).count();
    ::close (slave);
    ::close (master);
    return { seconds, writerCpu };
}

// Reads a whole track as the synchronisation does, a chunk at a time; returns its frames.
size_t streamTrack (SampleStream& stream)
{
    std::vector<float> left (2048), right (2048);
    size_t frames = 0;
    while (const auto got = stream.read (left.data(), right.data(), left.size()))
        frames += got;
    return frames;
}

// Output frames per second of one core for reading and converting one second of 44.1 kHz
// stereo held in memory as a WAV file.
double conversionFramesPerSecond()
{
    juce::MemoryBlock wav;
    {
        auto* stream = new juce::MemoryOutputStream (wav, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream, sampleRate, 2, 16, {}, 0));
        const auto left = testing_support::sine (sampleRate, sampleRate, 220.0, 0.5f);
        const auto right = testing_support::sine (sampleRate, sampleRate, 440.0, 0.5f);
        const float* channels[] = { left.data(), right.data() };
        writer->writeFromFloatArrays (channels, 2, sampleRate);
    }
    juce::WavAudioFormat format;
    size_t frames = 0;
    const double start = threadCpuSeconds();
    double elapsed = 0.0;
    while (elapsed < 2.0)
    {
        SampleStream stream (std::unique_ptr<juce::AudioFormatReader> (
                                 format.createReaderFor (new juce::MemoryInputStream (wav, false), true)),
                             80.0f);
        frames += streamTrack (stream);
        elapsed = threadCpuSeconds() - start;
    }
    return (double) frames / elapsed;
}

// This thread's CPU time to read and convert every sample of the configuration once, as
// the synchronisation does.
double readingAndConversionSeconds (const Configuration& configuration)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const double start = threadCpuSeconds();
    for (const auto& scene : configuration.scenes)
        for (const auto* channel : { &scene.channelSensor, &scene.channelPad1, &scene.channelPad2 })
        {
            SampleStream stream (formats, *channel);
            streamTrack (stream);
        }
    return threadCpuSeconds() - start;
}

// A bare device for the large sample: on a pseudo-terminal linked as ports/COM<n>, it
// answers the probe in application mode and every other frame with an acknowledgement,
// checks each track's checksum as the chunks arrive and keeps none of the audio (the
// simulator would hold all of it).
class LeanDevice
{
public:
    LeanDevice (const std::filesystem::path& portsFolder, int comNumber)
        : link (portsFolder / ("COM" + std::to_string (comNumber)))
    {
        master = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt (master) != 0 || ::unlockpt (master) != 0)
            std::abort();
        const std::string name = ::ptsname (master);
        slave = ::open (name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings {};
        ::tcgetattr (slave, &settings);
        ::cfmakeraw (&settings);
        ::cfsetspeed (&settings, B38400);
        settings.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr (slave, TCSANOW, &settings);
        std::filesystem::create_symlink (name, link);
        thread = std::thread ([this] { serve(); });
    }

    ~LeanDevice()
    {
        running = false;
        thread.join();
        std::filesystem::remove (link);
        ::close (slave);
        ::close (master);
    }

    // Nanoseconds of the steady clock when the first audio chunk had arrived; 0 before.
    int64_t firstChunkNanoseconds() const { return firstChunk; }
    int tracks() const { return trackCount; }
    int checksumFailures() const { return failures; }
    uint64_t framesAnnounced() const { return frames; }

private:
    void serve()
    {
        std::vector<uint8_t> input;
        std::vector<uint8_t> buffer (1 << 16);
        while (running)
        {
            pollfd entry { master, POLLIN, 0 };
            if (::poll (&entry, 1, 50) <= 0)
                continue;
            const auto n = ::read (master, buffer.data(), buffer.size());
            if (n <= 0)
                continue;
            input.insert (input.end(), buffer.begin(), buffer.begin() + n);
            size_t at = 0;
            for (;;)
            {
                while (at + 4 <= input.size() && std::memcmp (&input[at], "\x67\x45\x23\x01", 4) != 0)
                    ++at;
                if (at + 8 > input.size())
                    break;
                const uint16_t code = (uint16_t) (input[at + 4] | input[at + 5] << 8);
                const size_t length = (size_t) (input[at + 6] | input[at + 7] << 8);
                const size_t size = 8 + length + (length > 0 ? 4 : 0);
                if (at + size > input.size())
                    break;
                take (code, &input[at + 8], length);
                at += size;
            }
            input.erase (input.begin(), input.begin() + (std::ptrdiff_t) at);
        }
    }

    static uint32_t little32 (const uint8_t* bytes)
    {
        return (uint32_t) bytes[0] | (uint32_t) bytes[1] << 8 | (uint32_t) bytes[2] << 16 | (uint32_t) bytes[3] << 24;
    }

    void take (uint16_t code, const uint8_t* payload, size_t length)
    {
        uint16_t reply = 0x2000;
        if (code == 0x4000)
            reply = 0x5001;
        else if (code == 0x1100 && length == 16392)
        {
            if (firstChunk == 0)
                firstChunk = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now().time_since_epoch()).count();
            if (little32 (payload + 4) == 0)
            {
                crc = ::crc32 (0L, Z_NULL, 0);
                chunks = 0;
            }
            else
                crc = ::crc32 (crc, last.data(), (uInt) last.size());
            last.assign (payload + 8, payload + length);
            ++chunks;
        }
        else if (code == 0x1101 && length == 28)
        {
            const auto count = little32 (payload + 4);
            const auto announced = little32 (payload + 8);
            uLong computed = 0;
            if (count > 0)
            {
                const auto before = (uint64_t) (chunks - 1) * 2048;
                computed = ::crc32 (crc, last.data(), (uInt) (8 * (count - before)));
            }
            if (computed != announced)
                ++failures;
            frames += count;
            ++trackCount;
            chunks = 0;
        }
        const uint8_t status[8] = { 0x67, 0x45, 0x23, 0x01, (uint8_t) reply, (uint8_t) (reply >> 8), 0, 0 };
        if (::write (master, status, sizeof status) != (ssize_t) sizeof status)
            std::abort();
    }

    const std::filesystem::path link;
    int master = -1;
    int slave = -1;
    std::atomic<bool> running { true };
    std::atomic<int64_t> firstChunk { 0 };
    std::atomic<int> trackCount { 0 };
    std::atomic<int> failures { 0 };
    std::atomic<uint64_t> frames { 0 };
    uLong crc = 0;
    uint64_t chunks = 0;
    std::vector<uint8_t> last;
    std::thread thread;
};

// A 16-bit stereo 44.1 kHz WAV file of the given size in sample bytes: two tones.
void writeLargeWav (const juce::File& file, int64_t dataBytes)
{
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    std::unique_ptr<juce::AudioFormatWriter> writer (
        juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate, 2, 16, {}, 0));
    if (writer == nullptr)
        std::abort();
    stream.release();
    const int block = 65536;
    juce::AudioBuffer<float> buffer (2, block);
    for (int64_t frame = 0, total = dataBytes / 4; frame < total; frame += block)
    {
        const int n = (int) std::min<int64_t> (block, total - frame);
        for (int i = 0; i < n; ++i)
        {
            const double t = (double) (frame + i) / sampleRate;
            buffer.setSample (0, i, (float) (0.4 * std::sin (2.0 * M_PI * 220.0 * t)));
            buffer.setSample (1, i, (float) (0.3 * std::sin (2.0 * M_PI * 331.0 * t)));
        }
        writer->writeFromAudioSampleBuffer (buffer, 0, n);
    }
}

int64_t statusKilobytes (const char* field)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    const auto prefix = std::string (field) + ":";
    while (std::getline (status, line))
        if (line.compare (0, prefix.size(), prefix) == 0)
            return std::atoll (line.c_str() + prefix.size());
    return -1;
}

struct LargeFigures
{
    double idleMegabytes = 0.0;
    double peakAboveIdleMegabytes = 0.0;
    double firstChunkSeconds = 0.0;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    double megabytesSent = 0.0;
};

// One synchronisation of a configuration whose only sample is the given file, by a worker
// in a child process, to a lean device in this one.
LargeFigures synchroniseLargeSample (const std::filesystem::path& portsFolder, const juce::File& sample)
{
    auto configuration = std::make_shared<Configuration>();
    Channel channel;
    channel.filePath = sample.getFullPathName().toStdString();
    channel.name = "Large";
    channel.volume = 90.0f;
    configuration->scenes[0].channelSensor = channel;

    LeanDevice device (portsFolder, 1);
    int results[2];
    if (::pipe (results) != 0)
        std::abort();

    struct Report
    {
        int64_t startNanoseconds;
        int64_t idleKilobytes;
        int64_t peakKilobytes;
        double wallSeconds;
        double cpuSeconds;
        int progress;
    };

    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (results[0]);
        Report report {};
        // A run without samples first, so that what any run touches counts as idle.
        {
            SynchronizationThread worker;
            worker.setConfiguration (std::make_shared<Configuration>());
            worker.start();
            worker.waitForRun();
        }
        // Peak memory from here on: the high-water mark starts again at what is resident.
        {
            std::ofstream clear ("/proc/self/clear_refs");
            clear << "5";
        }
        report.idleKilobytes = statusKilobytes ("VmRSS");
        const auto cpuBefore = processCpu();
        const auto start = Clock::now();
        report.startNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds> (start.time_since_epoch()).count();
        {
            SynchronizationThread worker;
            worker.setConfiguration (configuration);
            worker.start();
            worker.waitForRun();
            report.progress = worker.getProgress();
        }
        report.wallSeconds = std::chrono::duration<double> (Clock::now() - start).count();
        report.cpuSeconds = (processCpu() - cpuBefore).total();
        report.peakKilobytes = statusKilobytes ("VmHWM");
        if (::write (results[1], &report, sizeof report) != (ssize_t) sizeof report)
            ::_exit (2);
        ::_exit (0);
    }
    ::close (results[1]);
    Report report {};
    const bool received = ::read (results[0], &report, sizeof report) == (ssize_t) sizeof report;
    int status = 0;
    ::waitpid (child, &status, 0);
    ::close (results[0]);
    if (! received || report.progress != 100 || device.tracks() != 2 * numTracks || device.checksumFailures() != 0)
    {
        std::fprintf (stderr, "the large synchronisation failed (progress %d, %d tracks, %d checksum failures)\n",
                      report.progress, device.tracks(), device.checksumFailures());
        std::exit (1);
    }

    LargeFigures figures;
    figures.idleMegabytes = (double) report.idleKilobytes / 1024.0;
    figures.peakAboveIdleMegabytes = (double) (report.peakKilobytes - report.idleKilobytes) / 1024.0;
    figures.firstChunkSeconds = (double) (device.firstChunkNanoseconds() - report.startNanoseconds) / 1e9;
    figures.wallSeconds = report.wallSeconds;
    figures.cpuSeconds = report.cpuSeconds;
    const auto chunks = (device.framesAnnounced() + 2047) / 2048;
    figures.megabytesSent = (double) (probeBytes + chunks * chunkFrameBytes + numTracks * trackFrameBytes
                                      + 20 * sceneFrameBytes) / 1e6;
    return figures;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    int runs = 3;
    bool conversionToo = true;
    bool largeToo = true;
    int64_t largeMegabytes = 500;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "sync-only")
            conversionToo = false;
        else if (argument == "no-large")
            largeToo = false;
        else if (argument == "large-mb" && i + 1 < argc)
            largeMegabytes = std::max<int64_t> (1, std::atoll (argv[++i]));
        else
            runs = std::max (1, std::atoi (argument.c_str()));
    }

    testing_support::TemporaryFolder folder;
    // The data folder (and its ports/ links) under a temporary home.
    const auto configHome = folder.path() / ".config";
    ::setenv ("HOME", folder.path().c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", configHome.c_str(), 1);
    std::filesystem::create_directories (platform::portsFolder());
    // The simulated devices are the only ports: the device search probes none of the machine's.
    ::setenv (platform::portsFolderOnlyVariable, "1", 1);

    auto configuration = std::make_shared<Configuration>();
    for (int track = 0; track < numTracks; ++track)
    {
        const auto file = folder.file().getChildFile ("sample" + juce::String (track) + ".wav");
        testing_support::writeWav (file, sampleRate,
                                   { testing_support::sine (sampleRate, sampleRate, 100.0 + track, 0.5f),
                                     testing_support::sine (sampleRate, sampleRate, 150.0 + track, 0.5f) });
        Channel channel;
        channel.filePath = file.getFullPathName().toStdString();
        channel.name = "Sample " + std::to_string (track);
        channel.volume = 90.0f;
        auto& scene = configuration->scenes[(size_t) (track / 3)];
        (track % 3 == 0 ? scene.channelSensor : track % 3 == 1 ? scene.channelPad1 : scene.channelPad2) = channel;
    }

    const size_t bytes = bytesOfOneSync();
    const double megabytes = (double) bytes / 1e6;

    std::vector<double> walls, cpus, users, systems, plains, plainCpus, conversions;
    for (int run = 0; run < runs; ++run)
    {
        const auto figures = synchroniseOnce (configuration);
        walls.push_back (figures.wallSeconds);
        cpus.push_back (figures.cpu.total());
        users.push_back (figures.cpu.user);
        systems.push_back (figures.cpu.system);
        const auto plainFigures = plainLink (bytes);
        plains.push_back (plainFigures.wallSeconds);
        plainCpus.push_back (plainFigures.writerCpuSeconds);
        conversions.push_back (readingAndConversionSeconds (*configuration));
    }
    const double wall = median (walls);
    const double cpu = median (cpus);
    const double plain = median (plains);
    const double framesPerSecond = conversionToo ? conversionFramesPerSecond() : 0.0;

    std::printf ("bytes sent per synchronisation: %zu (%.2f MB)\n", bytes, megabytes);
    std::printf ("1. synchronisation to the simulator: wall %.3f s (%.1f MB/s), own CPU %.3f s = %.2f ms per MB\n",
                 wall, megabytes / wall, cpu, 1000.0 * cpu / megabytes);
    std::printf ("   of which user %.2f ms per MB, system %.2f ms per MB; reading and converting the samples"
                 " alone takes %.2f ms per MB\n",
                 1000.0 * median (users) / megabytes, 1000.0 * median (systems) / megabytes,
                 1000.0 * median (conversions) / megabytes);
    std::printf ("2. plain pseudo-terminal writer and reader: %.3f s (%.1f MB/s); the writer's CPU %.2f ms per MB\n",
                 plain, megabytes / plain, 1000.0 * median (plainCpus) / megabytes);
    std::printf ("   ratio of 1 to 2 (wall): %.2f\n", wall / plain);
    std::printf ("3. conversion: %.0f output frames per second of one core (%.0fx real time)\n",
                 framesPerSecond, framesPerSecond / deviceRate);

    if (largeToo)
    {
        const auto sample = folder.file().getChildFile ("large.wav");
        writeLargeWav (sample, largeMegabytes * 1000000);
        const auto large = synchroniseLargeSample (platform::portsFolder(), sample);
        sample.deleteFile();
        std::printf ("4. a %lld MB sample (%.0f MB sent): resident memory %.1f MB when idle, peak %.1f MB above it;"
                     " first audio chunk after %.3f s;\n   wall %.1f s (%.1f MB/s), own CPU %.2f ms per MB\n",
                     (long long) largeMegabytes, large.megabytesSent, large.idleMegabytes, large.peakAboveIdleMegabytes,
                     large.firstChunkSeconds, large.wallSeconds, large.megabytesSent / large.wallSeconds,
                     1000.0 * large.cpuSeconds / large.megabytesSent);
    }
    return 0;
}
