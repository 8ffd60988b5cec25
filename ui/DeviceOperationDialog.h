#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// Shows the content of a device operation (synchronisation, firmware information, firmware
// update) as an asynchronous modal dialog window that owns it: empty title, grey
// background, native resizable title bar whose close button closes it, no corner resizer,
// Escape does nothing. The content is given 600 x 200. Returns at once; the window deletes
// itself and the content when it is closed. The pointer is only for looking at the window
// right away: openers keep no reference.
juce::DialogWindow* showDeviceOperationDialog (std::unique_ptr<juce::Component> content);

// Ends the modal state of the dialog window around the component, which then deletes
// itself with the component after the current callback. False when there is none.
bool closeDeviceOperationDialog (juce::Component& content);
