#pragma once

#include "device/BackgroundThread.h"
#include "operations/TransferWorker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>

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

// Who asked the program to quit: the user, from the main window, or the operating system
// (a logout or shutdown, a closed terminal, Ctrl+C, the display going away).
enum class QuitRequest
{
    fromTheWindow,
    fromTheSystem
};

// Calls the quit at once when no transfer to the device runs, else as soon as the last one
// has ended: a firmware update cut off half-way leaves the device without firmware. A run
// that fails meanwhile has its failure shown: a quit from the window is then dropped (the
// user sees the failure in its dialog and closes again), one from the system goes on and
// the failure goes to the standard error. One quit waits at a time: a later one from the
// window changes nothing, one from the system takes the place of one from the window.
// Message thread only.
void quitWhenNoTransferRuns (QuitRequest request, std::function<void()> quit);

// For an end that cannot wait with the message loop (the display has gone): blocks until
// every transfer's run has ended, and writes the failure of each run that no dialog has
// shown to the standard error. Message thread only.
void waitForTransfersToEnd();

// The frame of the two transfer dialogs (synchronisation, firmware update): it runs the
// worker while the device monitor is paused and every 500 ms shows the worker's progress as
// a large percentage ("Oops!" after a failure) with its status below. After a successful
// run it shows "100%" and "Complete" for five ticks, then gives the monitor back and closes
// its dialog; after a failure it gives the monitor back at once and stays open until the
// user closes it. Its window cannot be closed while the run goes on, so it is deleted only
// once the run has ended, but for the program's end. Quitting waits for its run (see
// quitWhenNoTransferRuns).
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
    // dialog during its run; the message loop has stopped by then. A failure that no tick
    // has shown goes to the standard error; a run still waiting for the monitor's pass to
    // end is not started.
    void waitForRun();

    // The paused monitor, handed out once: null when none was paused or it was given back.
    std::shared_ptr<BackgroundThread> takePausedMonitor();

    // Ticks still to show "Complete" before the dialog closes.
    int ticksBeforeClosing() const { return closeCountdown + 1; }

    // Gives the monitor back once the run has ended and its result was seen: resumes it.
    virtual void giveMonitorBack (bool runSucceeded);

private:
    friend void waitForTransfersToEnd();

    virtual TransferWorker& getWorker() = 0;

    // What the standard error calls the run: "synchronisation", "firmware update".
    virtual const char* getRunName() const = 0;

    // The run has ended, and a tick shows its result or none ever will: a quit waiting for
    // it may go on.
    void noteRunEnded (const WorkerProgress& result, bool shown);

    // Starts the worker once the monitor has paused: false while it has not.
    bool startRunOnceTheMonitorHasPaused();

    int closeCountdown = 4;
    std::shared_ptr<BackgroundThread> backgroundThread;
    bool monitorPaused = false;
    bool runCounted = false; // among the runs that a quit waits for
    bool runPending = false; // started once the monitor has paused
    juce::Label percentLabel;
    juce::Label statusLabel;

    JUCE_DECLARE_NON_COPYABLE (TransferDialog)
};
