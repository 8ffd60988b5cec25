#include "ui/MainComponent.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// The preview rendered by calling the audio callback ourselves (no sound card on CI).
class Preview : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv ("HOME", home.path().c_str(), 1);
        setenv ("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
        main = std::make_unique<MainComponent>();
        main->prepareToPlay (blockSize, 44100.0);
    }

    void TearDown() override
    {
        main->releaseResources();
        main.reset();
    }

    // A file of constant value, so that any block of it shows its level.
    juce::File constantFile (const char* name, float value, int frames = 44100)
    {
        auto file = folder.file().getChildFile (name);
        testing_support::writeWav (file, 44100.0, { std::vector<float> ((size_t) frames, value) }, {}, 24);
        return file;
    }

    float renderPeak()
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        buffer.clear();
        main->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
        return buffer.getMagnitude (0, blockSize);
    }

    static constexpr int blockSize = 512;
    testing_support::TemporaryFolder home, folder;
    std::unique_ptr<MainComponent> main;
};
} // namespace

TEST_F (Preview, IsSilentBeforeAnyPreview)
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int channel = 0; channel < 2; ++channel)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), 0.7f, blockSize);
    main->getNextAudioBlock (juce::AudioSourceChannelInfo (buffer));
    EXPECT_EQ (buffer.getMagnitude (0, blockSize), 0.0f);
}

TEST_F (Preview, ScalesByTheVolumeInPercent)
{
    const auto file = constantFile ("level.wav", 0.25f);
    for (auto [volume, expected] : { std::pair { 0.0f, 0.0f }, std::pair { 100.0f, 0.25f }, std::pair { 200.0f, 0.5f } })
    {
        main->previewFile (file, volume);
        renderPeak(); // the first block may carry the resampler's start
        EXPECT_NEAR (renderPeak(), expected, 1.0e-4f) << volume;
    }
}

TEST_F (Preview, ASecondFileReplacesTheFirstAndAnUnreadableOneIsIgnored)
{
    main->previewFile (constantFile ("first.wav", 0.25f), 100.0f);
    renderPeak();
    EXPECT_NEAR (renderPeak(), 0.25f, 1.0e-4f);

    main->previewFile (constantFile ("second.wav", 0.5f), 100.0f);
    renderPeak();
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f);

    auto text = folder.file().getChildFile ("notes.wav");
    text.replaceWithText ("not audio");
    main->previewFile (text, 10.0f);
    main->previewFile (folder.file().getChildFile ("missing.wav"), 10.0f);
    EXPECT_NEAR (renderPeak(), 0.5f, 1.0e-4f); // still the second file, at its volume
}

TEST_F (Preview, PlaysOnceToItsEndAndRestartsFromTheBeginning)
{
    const auto file = constantFile ("short.wav", 0.25f, 2 * blockSize);
    main->previewFile (file, 100.0f);
    for (int i = 0; i < 4; ++i)
        renderPeak();
    EXPECT_EQ (renderPeak(), 0.0f);
    main->previewFile (file, 100.0f);
    renderPeak();
    EXPECT_GT (renderPeak(), 0.2f);
}
