#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <filesystem>
#include <string>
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

// Writes a 16-bit (or 24/32-bit) PCM WAV file with JUCE's own writer. Each inner vector
// is one channel; an empty title writes no "INAM" entry.
void writeWav (const juce::File& file, double sampleRate,
               const std::vector<std::vector<float>>& channels,
               const juce::String& title = {}, int bitsPerSample = 16);

// A channel of n samples of a sine at the given frequency and amplitude.
std::vector<float> sine (int numSamples, double sampleRate, double frequency, float amplitude = 0.5f);
} // namespace testing_support
