// Prints three figures:
//  1. a synchronisation of sixty one-second 44.1 kHz stereo samples to the device simulator
//     (in a child process) over a pseudo-terminal: wall time, and this process's own CPU
//     time per megabyte sent;
//  2. the same number of bytes pushed through a pseudo-terminal by a plain writer and reader;
//  3. the sample conversion alone, in output frames per second of one core.
// Usage: operations_bench [runs [sync-only]]   (default 3 runs; the median run is reported)

#include "operations/SampleConversion.h"
#include "operations/SynchronizationThread.h"
#include "support/TestSupport.h"
#include "tools/devicesim/DeviceSimulator.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>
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
SyncFigures synchroniseOnce (const std::filesystem::path& configHome, const std::shared_ptr<Configuration>& configuration)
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
            options.dataFolder = configHome / "PrynTrigger" / "Kolvex";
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
        while (worker.isRunning())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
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

// Output frames per second of one core for the conversion of one second of 44.1 kHz stereo.
double conversionFramesPerSecond()
{
    juce::AudioBuffer<float> source (2, sampleRate);
    for (int c = 0; c < 2; ++c)
    {
        const auto samples = testing_support::sine (sampleRate, sampleRate, 220.0 * (c + 1), 0.5f);
        source.copyFrom (c, 0, samples.data(), sampleRate);
    }
    std::vector<float> left, right;
    size_t frames = 0;
    const double start = threadCpuSeconds();
    double elapsed = 0.0;
    while (elapsed < 2.0)
    {
        convertToDeviceFormat (source, sampleRate, 80.0f, left, right);
        frames += left.size();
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
    std::vector<float> left, right;
    const double start = threadCpuSeconds();
    for (const auto& scene : configuration.scenes)
        for (const auto* channel : { &scene.channelSensor, &scene.channelPad1, &scene.channelPad2 })
            readChannelAudio (formats, *channel, left, right);
    return threadCpuSeconds() - start;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main (int argc, char** argv)
{
    const int runs = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3;

    testing_support::TemporaryFolder folder;
    // The data folder (and its ports/ links) under a temporary home.
    const auto configHome = folder.path() / ".config";
    ::setenv ("HOME", folder.path().c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", configHome.c_str(), 1);
    std::filesystem::create_directories (configHome / "PrynTrigger" / "Kolvex" / "ports");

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
        const auto figures = synchroniseOnce (configHome, configuration);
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
    const bool conversionToo = ! (argc > 2 && std::string (argv[2]) == "sync-only");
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
    return 0;
}
