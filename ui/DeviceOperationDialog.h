#pragma once

#include "device/BackgroundThread.h"
#include "operations/TransferWorker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// Shows the content of a device operation (synchronisation, firmware information, firmware
// update) as an asynchronous modal dialog window that owns it: empty title, grey
// background, native resizable title bar whose close button closes it, no corner resizer,
// Escape does nothing. The content is given 600 x 200. Returns at once; the window deletes
// itself and the content when it is closed. While a transfer dialog's run goes on, the
// close button does nothing: the run cannot be stopped, and the dialog closes itself after
// a success. The pointer is only for looking at the window right away: openers keep no
// reference.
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

// The frame of the two transfer dialogs (synchronisation, firmware update): it runs the
// worker while the device monitor is paused and every 500 ms shows the worker's progress as
// a large percentage ("Oops!" after a failure) with its status below. After a successful
// run it shows "100%" and "Complete" for five ticks, then gives the monitor back and closes
// its dialog; after a failure it gives the monitor back at once and stays open until the
// user closes it. Its window cannot be closed while the run goes on, so it is deleted only
// once the run has ended, but for the program's end.
class TransferDialog : public juce::Component, public juce::Timer
{
public:
    ~TransferDialog() override;

    // The device monitor to pause during the run; call before the run starts.
    void setBackgroundThread (std::shared_ptr<BackgroundThread> monitor);

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    // Whether the worker's run is waiting to start, or has started and not yet ended (and
    // let go of the port).
    bool isRunGoingOn();

    const juce::Label& getPercentLabel() const { return percentLabel; }
    const juce::Label& getStatusLabel() const { return statusLabel; }

protected:
    static constexpr std::chrono::milliseconds tickPeriod { 500 };

    TransferDialog();

    // Pauses the monitor, starts the ticks and the worker, whose input is set: at once, or
    // on the first tick after the monitor's pass under way has ended.
    void startRun();

    // For a derived destructor, before its worker goes: stops the ticks and waits for a run
    // that is still going on (there is no stop request). Only the program's end deletes a
    // dialog during its run; the message loop has stopped by then.
    void waitForRun();

    // The paused monitor, handed out once: null when none was paused or it was given back.
    std::shared_ptr<BackgroundThread> takePausedMonitor();

    // Ticks still to show "Complete" before the dialog closes.
    int ticksBeforeClosing() const { return closeCountdown + 1; }

    // Gives the monitor back once the run has ended and its result was seen: resumes it.
    virtual void giveMonitorBack (bool runSucceeded);

private:
    virtual TransferWorker& getWorker() = 0;

    // Starts the worker once the monitor has paused: false while it has not.
    bool startRunOnceTheMonitorHasPaused();

    int closeCountdown = 4;
    std::shared_ptr<BackgroundThread> backgroundThread;
    bool monitorPaused = false;
    bool runPending = false;
    std::optional<RunningTransfer> transfer;
    juce::Label percentLabel;
    juce::Label statusLabel;

    JUCE_DECLARE_NON_COPYABLE (TransferDialog)
};
