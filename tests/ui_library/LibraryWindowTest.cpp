#include "ui/FileItemComponent.h"
#include "ui/FolderItemComponent.h"

#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

using namespace library_testing;

namespace
{
const juce::juce_wchar playGlyph = 0xf04b;

// The main window's role in a drag: the container that file rows find among their parents.
class DragHost : public juce::Component, public juce::DragAndDropContainer
{
public:
    void dragOperationStarted (const juce::DragAndDropTarget::SourceDetails& details) override
    {
        descriptions.push_back (details.description.toString());
    }

    std::vector<juce::String> descriptions;
};
} // namespace

// Mouse input through a real window, so that events take the framework's own path to the
// row, its label and its button.
class FileRowInWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sample = temporary.file().getChildFile ("Kick 01.wav");
        writeSample (sample, "Kick");
        folderRow.setBounds (0, 0, 300, 0);
        folderRow.setFolder (temporary.file(), true);
        folderRow.setPreviewCallback ([this] (const juce::File& file, float volume) { previews.emplace_back (file, volume); });
        host.setSize (300, 200);
        host.addAndMakeVisible (folderRow);
        host.addToDesktop (0);
        host.setVisible (true);
        peer = host.getPeer();
        ASSERT_NE (peer, nullptr);
        item = childrenOfType<FileItemComponent> (folderRow).at (0);
    }

    void TearDown() override
    {
        release ({ 290.0f, 190.0f });
        host.removeFromDesktop();
    }

    void send (juce::Point<float> position, juce::ModifierKeys modifiers)
    {
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, position, modifiers,
                                modifiers.isAnyMouseButtonDown() ? 1.0f : 0.0f, 0.0f, juce::Time::currentTimeMillis());
    }
    void move (juce::Point<float> position) { send (position, {}); }
    void press (juce::Point<float> position) { send (position, juce::ModifierKeys::leftButtonModifier); }
    void release (juce::Point<float> position) { send (position, {}); }

    testing_support::TemporaryFolder temporary;
    juce::File sample;
    DragHost host;
    FolderItemComponent folderRow;
    FileItemComponent* item = nullptr;
    juce::ComponentPeer* peer = nullptr;
    std::vector<std::pair<juce::File, float>> previews;
};

TEST_F (FileRowInWindow, PressAndMoveStartsOneDragCarryingTheFullPath)
{
    // The file row sits at (50, 50); press on its label and drag away in several steps.
    press ({ 80.0f, 75.0f });
    for (float x = 84.0f; x <= 160.0f; x += 4.0f)
        press ({ x, 75.0f + (x - 80.0f) / 2.0f });

    EXPECT_TRUE (host.isDragAndDropActive());
    EXPECT_EQ (host.getCurrentDragDescription().toString(), sample.getFullPathName());
    ASSERT_EQ (host.descriptions.size(), 1u);
    EXPECT_EQ (host.descriptions[0], sample.getFullPathName());

    // The drag image fades and goes on the container's timer.
    release ({ 160.0f, 115.0f });
    for (int i = 0; i < 40 && host.isDragAndDropActive(); ++i)
        pumpMessages();
    EXPECT_FALSE (host.isDragAndDropActive());
    EXPECT_EQ (host.descriptions.size(), 1u);
}

TEST_F (FileRowInWindow, PressWithoutMoveStartsNoDrag)
{
    press ({ 100.0f, 75.0f });
    press ({ 100.0f, 75.0f });
    release ({ 100.0f, 75.0f });
    pumpMessages();
    EXPECT_TRUE (host.descriptions.empty());
    EXPECT_FALSE (host.isDragAndDropActive());
}

TEST_F (FileRowInWindow, PointerOverTheRowOrItsChildrenShowsThePlayButtonWhichPreviewsOnce)
{
    auto* play = buttonWithGlyph (*item, playGlyph);
    ASSERT_NE (play, nullptr);
    EXPECT_FALSE (play->isVisible());

    move ({ 200.0f, 95.0f }); // the row's own background
    EXPECT_TRUE (play->isVisible());
    move ({ 80.0f, 75.0f }); // the title label
    EXPECT_TRUE (play->isVisible());
    move ({ 275.0f, 75.0f }); // the play button (row x 200..240 + 50)
    EXPECT_TRUE (play->isVisible());

    press ({ 275.0f, 75.0f });
    release ({ 275.0f, 75.0f });
    pumpMessages();
    ASSERT_EQ (previews.size(), 1u);
    EXPECT_EQ (previews[0].first, sample);
    EXPECT_FLOAT_EQ (previews[0].second, 100.0f);
    EXPECT_TRUE (host.descriptions.empty());

    move ({ 150.0f, 25.0f }); // the folder's header
    EXPECT_FALSE (play->isVisible());
}
