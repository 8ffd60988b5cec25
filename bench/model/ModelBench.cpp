// What the message thread spends once a second looking for changes to the configuration: the
// saver builds the text save would write and compares it with the last one handed on. Measured
// for a full configuration (every channel of the twenty scenes holds a sample, twenty library
// folders) and for the defaults; the change case also hands the text to the writer thread.

#include "model/ConfigurationSaver.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

namespace
{
namespace fs = std::filesystem;

fs::path temporaryPath()
{
    const auto folder = fs::temp_directory_path() / ("kolvex-bench-model-" + std::to_string (std::random_device {}()));
    fs::create_directories (folder);
    return folder / "configuration.json";
}

std::shared_ptr<Configuration> fullConfiguration (const fs::path& path)
{
    auto configuration = Configuration::load (path);
    configuration->firstName = "Ada";
    configuration->lastName = "Lovelace";
    configuration->email = "ada@example.com";
    for (int i = 0; i < 20; ++i)
        configuration->directories.push_back ("/home/ada/Samples/Folder number " + std::to_string (i));
    for (size_t s = 0; s < configuration->scenes.size(); ++s)
    {
        auto& scene = configuration->scenes[s];
        scene.name = "Scene " + std::to_string (s + 1);
        for (auto* channel : { &scene.channelPad1, &scene.channelPad2, &scene.channelSensor })
        {
            *channel = Channel();
            (*channel)->filePath = "/home/ada/Samples/Folder number 3/Kick " + std::to_string (s) + ".wav";
            (*channel)->name = "Kick " + std::to_string (s);
            (*channel)->volume = 87.5f;
            (*channel)->gain = 1.25f;
        }
    }
    return configuration;
}

void lookWithoutChange (benchmark::State& state, bool full)
{
    const auto path = temporaryPath();
    const auto configuration = full ? fullConfiguration (path) : Configuration::load (path);
    ConfigurationSaver saver (path, configuration);
    for (auto _ : state)
        saver.poll();
    fs::remove_all (path.parent_path());
}

void BM_LookWithoutChange_Full (benchmark::State& state) { lookWithoutChange (state, true); }
void BM_LookWithoutChange_Defaults (benchmark::State& state) { lookWithoutChange (state, false); }

// A change at every look, settled at the next: every second look hands a text on. The
// writer's file work is on its own thread and not part of the time.
void BM_LookWithChange_Full (benchmark::State& state)
{
    const auto path = temporaryPath();
    const auto configuration = fullConfiguration (path);
    ConfigurationSaver saver (path, configuration);
    int n = 0;
    auto now = ConfigurationSaver::Clock::now();
    for (auto _ : state)
    {
        if (++n % 2 == 0)
            configuration->currentScene = 1 + n % 20;
        saver.poll (now += std::chrono::seconds (1));
    }
    saver.waitUntilIdle (std::chrono::seconds (60));
    fs::remove_all (path.parent_path());
}
} // namespace

BENCHMARK (BM_LookWithoutChange_Full);
BENCHMARK (BM_LookWithoutChange_Defaults);
BENCHMARK (BM_LookWithChange_Full);
BENCHMARK_MAIN();
