#pragma once

#include "tests/support/WindowTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace scene_testing
{
using namespace std::chrono_literals;
using testing_support::pumpMessages;
using testing_support::pumpPostedMessages;
using testing_support::pumpUntil;
using testing_support::childrenOfType;

// Clicks a button the way the framework does (through its command message) and lets the
// message loop deliver it.
void click (juce::Button& button);

juce::DragAndDropTarget::SourceDetails dragOf (const juce::String& description);
} // namespace scene_testing

namespace scene_testing
{
// Gives the framework a 1920 by 1080 screen while no X display is connected, so that
// code that needs a screen behaves as it does in a real session; does nothing when a
// display exists (under Xvfb).
class VirtualScreen
{
public:
    VirtualScreen();
    ~VirtualScreen();

private:
    bool added = false;
};

// Takes every screen away from the framework while it lives.
class NoScreen
{
public:
    NoScreen();
    ~NoScreen();

private:
    juce::Array<juce::Displays::Display> saved;
};
} // namespace scene_testing
