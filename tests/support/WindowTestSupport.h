#pragma once

#include "tests/support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace testing_support
{
// Runs the message loop (timers, asynchronous calls, repaints) for the given time.
inline void pumpMessages (std::chrono::milliseconds time = std::chrono::milliseconds (50))
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (static_cast<int> (time.count()));
}

// Runs the message loop until the condition holds (true) or the time is up (false).
inline bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (60))
{
    return waitFor (condition, timeout, [] { pumpMessages (std::chrono::milliseconds (10)); });
}

// Runs the message loop until every message posted before the call has been handled:
// messages are handled in the order they were posted, so what a click or an asynchronous
// call set off before is done then, however busy the machine. (Not what those messages
// post in turn: wait for that with pumpUntil.) False when the time is up first.
inline bool pumpPostedMessages (std::chrono::milliseconds timeout = std::chrono::seconds (60))
{
    auto handled = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([handled] { *handled = true; });
    return pumpUntil ([handled] { return handled->load(); }, timeout);
}

// The direct children of a component that are of a type, in the order they were added.
// The animator's proxy images are plain components and never match.
template <typename Type>
std::vector<Type*> childrenOfType (juce::Component& parent)
{
    std::vector<Type*> found;
    for (auto* child : parent.getChildren())
        if (auto* typed = dynamic_cast<Type*> (child))
            found.push_back (typed);
    return found;
}

// The program's top-level windows of a kind (dialogs, alerts...), in the framework's order.
template <typename Window>
std::vector<Window*> topLevelWindows()
{
    std::vector<Window*> found;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = dynamic_cast<Window*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            found.push_back (window);
    return found;
}
} // namespace testing_support
