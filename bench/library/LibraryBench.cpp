// Building the row of a library folder that holds 1,000 WAV files: listing the folder,
// sorting it, opening every file once for its title and making its file row. The files
// are written once before timing, so they are in the page cache (a warm start).

#include "ui/FolderItemComponent.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace
{
constexpr int numFiles = 1000;

// Short one-shots as a user's folder would hold them; every other one has an "INAM" title.
juce::File makeSampleFolder()
{
    auto folder = juce::File::createTempFile ("kolvex-bench-library");
    if (! folder.createDirectory())
        throw std::runtime_error ("cannot create the sample folder");

    juce::WavAudioFormat format;
    juce::AudioBuffer<float> audio (2, 11025); // 0.25 s at 44.1 kHz
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const auto value = 0.5f * std::sin (0.06f * (float) i) * std::exp (-0.0005f * (float) i);
        audio.setSample (0, i, value);
        audio.setSample (1, i, value);
    }

    for (int n = 0; n < numFiles; ++n)
    {
        const auto file = folder.getChildFile ("hit_" + juce::String (n).paddedLeft ('0', 4) + (n % 3 == 0 ? ".WAV" : ".wav"));
        juce::StringPairArray metadata;
        if (n % 2 == 0)
            metadata.set ("INAM", "Hit " + juce::String (n));

        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 44100.0, 2, 16, metadata, 0));
        if (writer == nullptr)
            throw std::runtime_error ("cannot write a sample");
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    return folder;
}

juce::File& sampleFolder()
{
    static juce::File folder = makeSampleFolder();
    return folder;
}

void BM_FolderRowOfThousandWavFiles (benchmark::State& state)
{
    const auto folder = sampleFolder();

    for (auto _ : state)
    {
        auto row = std::make_unique<FolderItemComponent>();
        row->setBounds (0, 0, 290, 0);
        row->setFolder (folder, true);
        benchmark::DoNotOptimize (row->getHeight());

        state.PauseTiming();
        if (row->getHeight() != 50 + 50 * numFiles)
            state.SkipWithError ("not every file got a row");
        row.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_FolderRowOfThousandWavFiles)->Unit (benchmark::kMillisecond)->Iterations (10)->Repetitions (3);
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sampleFolder().deleteRecursively();
    return 0;
}
