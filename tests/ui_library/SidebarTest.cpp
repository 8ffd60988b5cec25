/*
 * Tests SidebarComponent, the library panel: a title label, a viewport whose viewed component is a
 * FileExplorerComponent of folder rows, and two glyph buttons along the bottom edge. The fixture
 * builds a fresh temporary folder and makes it both the working directory and the start folder, so
 * the SampleTracks folder and any configured directories each test creates live there and vanish
 * with it. The badge is detected only by rendering the firmware button and counting near-red
 * pixels. Tests cover layout, scrolling as rows expand and collapse, the preview callback and
 * configuration reaching the rows, and that no badge appears while no device is found.
 */
#include "ui/SidebarComponent.h"

#include "tests/ui_library/LibraryTestSupport.h"
#include "tests/device/MonitorTestSupport.h"

#include <gtest/gtest.h>

using namespace library_testing;

namespace
{
// The buttons are found by the single character each shows as its text, so these values must match
// what SidebarComponent puts on them.
const juce::juce_wchar firmwareGlyph = 0xf019;
const juce::juce_wchar addFolderGlyph = 0xf07c;

// Scans every pixel of a fresh rendering, counting those within 30 of opaque red; a 50 by 50
// button gives at most 2500.
int redPixels (juce::Component& component)
{
    const auto image = render (component);
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (near (image.getPixelAt (x, y), juce::Colour (0xffff0000), 30))
                ++count;
    return count;
}

bool showsBadge (SidebarComponent& sidebar)
{
    // More than 50 red pixels are needed, so a few stray anti-aliased red pixels in the button's
    // own artwork do not read as a badge.
    return redPixels (*buttonWithGlyph (sidebar, firmwareGlyph)) > 50;
}

// Member order matters: the temporary folder must exist before the working directory and start
// folder point into it, and they are restored before it is removed, because members are destroyed
// in reverse.
class SidebarTest : public ::testing::Test
{
protected:
    testing_support::TemporaryFolder temporary;
    WorkingDirectory workingDirectory { temporary.file() };
    testing_support::ScopedStartFolder startFolder { temporary.path() };
};
} // namespace

TEST_F (SidebarTest, LayoutInTheMainWindow)
{
    SidebarComponent sidebar;
    sidebar.setConfiguration (std::make_shared<Configuration>());
    // Child bounds are relative to the sidebar, so the offset of 110 does not move them; the 690
    // height splits into a 50 title, a 580 viewport, a 10 gap and a 50 button row (640 to 690).
    sidebar.setBounds (0, 110, 300, 690);

    auto* title = labelWithText (sidebar, "Library");
    EXPECT_EQ (title->getBounds(), juce::Rectangle<int> (0, 0, 300, 50));
    EXPECT_EQ (title->getJustificationType(), juce::Justification::centredLeft);
    EXPECT_FLOAT_EQ (title->getFont().getHeight(), 45.0f);
    EXPECT_EQ (title->getFont().getTypefaceName(), "Poppins");

    auto* viewport = childrenOfType<juce::Viewport> (sidebar).at (0);
    EXPECT_EQ (viewport->getBounds(), juce::Rectangle<int> (0, 50, 300, 580));
    auto* explorer = dynamic_cast<FileExplorerComponent*> (viewport->getViewedComponent());
    ASSERT_NE (explorer, nullptr);
    // 10 narrower than the 300 wide viewport that holds it.
    EXPECT_EQ (explorer->getWidth(), 290);
    EXPECT_EQ (explorer->getHeight(), 100); // the built-in row, empty here

    EXPECT_EQ (buttonWithGlyph (sidebar, firmwareGlyph)->getBounds(), juce::Rectangle<int> (0, 640, 50, 50));
    EXPECT_EQ (buttonWithGlyph (sidebar, addFolderGlyph)->getBounds(), juce::Rectangle<int> (240, 640, 50, 50));
}

TEST_F (SidebarTest, TheViewportScrollsALongFolderList)
{
    const auto builtIn = temporary.file().getChildFile ("SampleTracks");
    ASSERT_TRUE (builtIn.createDirectory());
    for (int i = 0; i < 12; ++i)
        writeSample (builtIn.getChildFile ("s" + juce::String (i) + ".wav"));

    SidebarComponent sidebar;
    sidebar.setConfiguration (std::make_shared<Configuration>());
    sidebar.setSize (300, 690);

    auto* viewport = childrenOfType<juce::Viewport> (sidebar).at (0);
    auto* explorer = viewport->getViewedComponent();
    // 13 rows of 50 (the folder row and 12 samples) make 650, which is more than the 580 high
    // viewport, so the furthest it can scroll is 650 - 580 = 70, the offset set and kept below.
    EXPECT_EQ (explorer->getHeight(), 650);
    EXPECT_TRUE (viewport->canScrollVertically());
    viewport->setViewPosition (0, 70);
    EXPECT_EQ (viewport->getViewPositionY(), 70);

    // Closing the long row leaves nothing to scroll.
    auto* builtInRow = childrenOfType<FolderItemComponent> (*explorer).at (0);
    builtInRow->toggleExpanded();
    // Only the 50 high folder row is left, well under 580, so nothing can scroll.
    EXPECT_EQ (explorer->getHeight(), 50);
    EXPECT_FALSE (viewport->canScrollVertically());
}

TEST_F (SidebarTest, PreviewCallbackAndConfigurationReachTheFolderList)
{
    const auto folder = temporary.file().getChildFile ("Kit");
    ASSERT_TRUE (folder.createDirectory());
    writeSample (folder.getChildFile ("kick.wav"));
    auto configuration = std::make_shared<Configuration>();
    configuration->directories = { folder.getFullPathName().toStdString() };

    SidebarComponent sidebar;
    sidebar.setConfiguration (configuration);
    std::vector<juce::File> previewed;
    sidebar.setPreviewCallback ([&previewed] (const juce::File& file, float) { previewed.push_back (file); });
    sidebar.setSize (300, 690);

    auto* explorer = childrenOfType<juce::Viewport> (sidebar).at (0)->getViewedComponent();
    const auto rows = childrenOfType<FolderItemComponent> (*explorer);
    // The built-in row comes first, so rows[1] is the configured Kit folder.
    ASSERT_EQ (rows.size(), 2u);
    descendantsOfType<FileItemComponent> (*rows[1]).at (0)->playButtonClicked();
    EXPECT_EQ (previewed, (std::vector<juce::File> { folder.getChildFile ("kick.wav") }));
}

TEST_F (SidebarTest, NoBadgeWithoutAMonitorOrWithoutADevice)
{
    // PassWatch lets the test wait until the monitor has finished a whole search of the data
    // folder.
    device_testing::ScopedDataFolder dataFolder; // no port entries: nothing to find
    device_testing::PassWatch passes (dataFolder);

    SidebarComponent sidebar;
    sidebar.setSize (300, 690);
    // Called directly rather than waiting for the timer, so the check runs on a known tick.
    sidebar.timerCallback();
    EXPECT_FALSE (showsBadge (sidebar));

    // A monitor that has looked and found nothing, and a tick of the sidebar after that.
    sidebar.setBackgroundThread (std::make_shared<BackgroundThread>());
    // Waiting for a whole pass means the monitor has already looked and found nothing, so the next
    // tick reflects a finished search.
    ASSERT_TRUE (passes.waitForAWholePass());
    sidebar.timerCallback();
    EXPECT_FALSE (showsBadge (sidebar));
    // Detaches the background thread explicitly before the test ends.
    sidebar.setBackgroundThread (nullptr);
}
