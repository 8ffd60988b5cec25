// Building the row of a library folder that holds 1,000 WAV files: listing the folder,
// sorting it, making its file rows, and the sample reader opening every file once for its
// title, until every row shows it. The files are written once before timing, so they are
// in the page cache (a warm start).
// Repainting one hovered file row in folders of 100, 1,000 and 10,000 files, as the window
// does when the pointer enters a row: the main screen with its library sidebar is painted
// with the clip of that row. The 100-file folder is the reference: the goal is at most twice its cost for
// 10,000 files.

#include "ui/FolderItemComponent.h"
#include "ui/SampleReader.h"
#include "ui/SidebarComponent.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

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

// Runs the message loop until the sample reader has answered every title asked for.
void waitForTitles (const SampleReader& reader)
{
    while (! reader.isIdle())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

void BM_FolderRowOfThousandWavFiles (benchmark::State& state)
{
    const auto folder = sampleFolder();
    const juce::SharedResourcePointer<SampleReader> reader;

    for (auto _ : state)
    {
        auto row = std::make_unique<FolderItemComponent>();
        row->setBounds (0, 0, 290, 0);
        row->setFolder (folder, true);
        waitForTitles (reader.get());
        benchmark::DoNotOptimize (row->getHeight());

        state.PauseTiming();
        if (row->getHeight() != 50 + 50 * numFiles)
            state.SkipWithError ("not every file got a row");
        row.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_FolderRowOfThousandWavFiles)->Unit (benchmark::kMillisecond)->Iterations (10)->Repetitions (3);

// A folder of n tiny WAV files: the repaint does not read them.
juce::File makeTinySampleFolder (int n)
{
    auto folder = juce::File::createTempFile ("kolvex-bench-rows-" + juce::String (n));
    if (! folder.createDirectory())
        throw std::runtime_error ("cannot create the sample folder");

    juce::WavAudioFormat format;
    juce::AudioBuffer<float> audio (1, 16);
    audio.clear();
    for (int i = 0; i < n; ++i)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (folder.getChildFile ("hit_" + juce::String (i).paddedLeft ('0', 5) + ".wav"));
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
        if (writer == nullptr)
            throw std::runtime_error ("cannot write a sample");
        stream.release();
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
    return folder;
}

std::map<int, juce::File>& tinyFolders()
{
    static std::map<int, juce::File> folders;
    return folders;
}

// Best time of one repaint per folder size, over all repetitions.
std::map<int, double>& bestRepaintMicroseconds()
{
    static std::map<int, double> best;
    return best;
}

// The main screen's background with the library sidebar where the window has it.
class Screen : public juce::Component
{
public:
    Screen()
    {
        setSize (1300, 800);
        addAndMakeVisible (sidebar);
        sidebar.setBounds (10, 100, 300, 690);
    }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff181818)); }

    SidebarComponent sidebar;
};

template <typename Type>
void collect (juce::Component& parent, std::vector<Type*>& found)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<Type*> (child))
            found.push_back (typed);
        collect (*child, found);
    }
}

void BM_RepaintOfHoveredRow (benchmark::State& state)
{
    const int n = (int) state.range (0);
    auto& folder = tinyFolders()[n];
    if (folder == juce::File())
        folder = makeTinySampleFolder (n);

    auto configuration = std::make_shared<Configuration>();
    configuration->directories = { folder.getFullPathName().toStdString() };
    Screen screen;
    screen.sidebar.setConfiguration (configuration);
    screen.sidebar.stopTimer();
    // The rows as the window shows them, titled.
    waitForTitles (juce::SharedResourcePointer<SampleReader>().get());

    // The folder scrolled to its middle, the pointer on the row shown third from the top.
    std::vector<juce::Viewport*> viewports;
    collect (screen, viewports);
    std::vector<FileItemComponent*> rows;
    collect (screen, rows);
    if (viewports.size() != 1 || (int) rows.size() != n)
        throw std::runtime_error ("the sidebar does not show the folder");
    auto* hovered = rows[(size_t) n / 2];
    auto& viewport = *viewports[0];
    viewport.setViewPosition (0, viewport.getViewedComponent()->getLocalPoint (hovered, juce::Point<int>()).y - 100);

    const auto now = juce::Time::getCurrentTime();
    hovered->mouseEnter (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f,
                                           0.0f, 0.0f, hovered, hovered, now, {}, now, 1, false));
    const auto area = screen.getLocalArea (hovered, hovered->getLocalBounds());
    if (! screen.getLocalArea (&viewport, viewport.getLocalBounds()).contains (area))
        throw std::runtime_error ("the hovered row is not in view");

    // The window's repaint of that area, as its peer does it.
    juce::Image window (juce::Image::ARGB, screen.getWidth(), screen.getHeight(), true);
    double total = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        juce::Graphics g (window);
        g.reduceClipRegion (area);
        screen.paintEntireComponent (g, true);
        total += std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
    }
    auto& best = bestRepaintMicroseconds()[n];
    const double perRepaint = total / (double) state.iterations();
    best = best == 0.0 ? perRepaint : std::min (best, perRepaint);
}
BENCHMARK (BM_RepaintOfHoveredRow)->Arg (100)->Arg (1000)->Arg (10000)->Unit (benchmark::kMicrosecond)->Repetitions (3);
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& best = bestRepaintMicroseconds();
    if (best.count (100) != 0 && best.at (100) > 0.0)
        for (const auto& [n, microseconds] : best)
            std::printf ("repaint of a hovered row, %5d files: %8.1f us, %.2f x the 100-file folder\n", n, microseconds,
                         microseconds / best.at (100));

    for (auto& [n, folder] : tinyFolders())
        folder.deleteRecursively();
    sampleFolder().deleteRecursively();
    return 0;
}
