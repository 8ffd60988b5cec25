/*
 * Helpers for the scene tests: click fires a button and pumps the posted messages, and dragOf
 * builds drop details whose description is the given text. VirtualScreen adds one screen only
 * while the framework's display list is empty, and NoScreen swaps the whole list out and back.
 */
#include "tests/ui_scene/SceneTestSupport.h"

#include <gtest/gtest.h>

namespace scene_testing
{
void click (juce::Button& button)
{
    button.triggerClick();
    // A click is delivered as a posted message, so nothing happens until the loop runs.
    ASSERT_TRUE (pumpPostedMessages());
}

juce::DragAndDropTarget::SourceDetails dragOf (const juce::String& description)
{
    return { juce::var (description), nullptr, { 10, 10 } };
}
} // namespace scene_testing

namespace scene_testing
{
namespace
{
juce::Array<juce::Displays::Display>& screens()
{
    // The framework hands its display list out read-only; tests stand in for the X server.
    return const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).displays;
}
} // namespace

VirtualScreen::VirtualScreen()
{
    // An existing display is left alone, and added tells the destructor whether to clear the
    // screen added here.
    if (! screens().isEmpty())
        return;
    juce::Displays::Display screen {};
    screen.isMain = true;
    screen.totalArea = screen.userArea = { 0, 0, 1920, 1080 };
    screen.scale = 1.0;
    screen.dpi = 96.0;
    screens().add (screen);
    added = true;
}

VirtualScreen::~VirtualScreen()
{
    if (added)
        screens().clear();
}

NoScreen::NoScreen() { saved.swapWith (screens()); }

NoScreen::~NoScreen() { saved.swapWith (screens()); }
} // namespace scene_testing
