#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// Marks a transfer to the device (a synchronisation or a firmware update) as running for
// the life of the object; its dialog keeps one from the start of the run until it has seen
// the run end. Quitting waits for every transfer to end: a firmware update cut off half-way
// leaves the device without firmware. Message thread only.
class RunningTransfer
{
public:
    RunningTransfer();
    ~RunningTransfer();
    RunningTransfer (const RunningTransfer&) = delete;
    RunningTransfer& operator= (const RunningTransfer&) = delete;
};

// Calls the action at once when no transfer runs, else as soon as the last one has ended.
// One action waits at a time: a call while one waits changes nothing. Message thread only.
void callWhenNoTransferRuns (std::function<void()> action);

// One reading of a transfer worker's progress (0 to 100, -1 after a failure), status text
// and running flag, taken under the worker's mutex: a run that ends between the reads is
// never taken for a failure with a stale progress.
struct WorkerProgress
{
    int progress = 0;
    std::string status;
    bool running = false;
};

template <typename Worker>
WorkerProgress readWorkerProgress (Worker& worker)
{
    const std::lock_guard<std::recursive_mutex> lock (worker.getMutex());
    return { worker.getProgress(), worker.getStatus(), worker.isRunning() };
}

// The two labels of a transfer dialog: the percentage (or "Oops!") in large regular type
// and the status in grey bold type below it, both top-left, added as visible children.
void setUpProgressLabels (juce::Component& dialog, juce::Label& percentLabel, juce::Label& statusLabel);
void layOutProgressLabels (juce::Component& dialog, juce::Label& percentLabel, juce::Label& statusLabel);
void showWorkerProgress (const WorkerProgress&, juce::Label& percentLabel, juce::Label& statusLabel);
