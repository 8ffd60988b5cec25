#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace testing_support
{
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
