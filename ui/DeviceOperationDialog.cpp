#include "ui/DeviceOperationDialog.h"

#include "ui/Styles.h"
#include "ui/Typefaces.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

namespace
{
constexpr int dialogWidth = 600;
constexpr int dialogHeight = 200;
constexpr int closedByTheDialog = 1234;

// The transfer dialogs whose run has started and whose end no tick has seen yet.
std::vector<TransferDialog*> runningTransfers;
std::function<void()> waitingQuit;
QuitRequest waitingRequest = QuitRequest::fromTheWindow;

void quitIfNoTransferRuns()
{
    if (runningTransfers.empty() && waitingQuit != nullptr)
        std::exchange (waitingQuit, nullptr)();
}
} // namespace

void quitWhenNoTransferRuns (QuitRequest request, std::function<void()> quit)
{
    if (runningTransfers.empty())
    {
        quit();
        return;
    }
    if (waitingQuit == nullptr || (request == QuitRequest::fromTheSystem && waitingRequest == QuitRequest::fromTheWindow))
    {
        waitingQuit = std::move (quit);
        waitingRequest = request;
    }
}

void waitForTransfersToEnd()
{
    // The caller ends the program itself: a quit that waited has nothing left to do, and
    // with the display gone it could not show anything.
    waitingQuit = nullptr;
    const auto running = runningTransfers; // each leaves the list as its run ends
    for (auto* dialog : running)
        dialog->waitForRun();
}

namespace
{
// The window of the frame. It is made with the native title bar from the start, so that it
// takes the content's size once: made at the size of the framework's own frame and shrunk
// afterwards, it raced the display's report of that first size and could stay larger.
// Its close button leaves a transfer that is still running alone: the run cannot be
// stopped, and a window that waited for it would hold the whole program.
class DeviceOperationWindow : public juce::DialogWindow
{
public:
    explicit DeviceOperationWindow (std::unique_ptr<juce::Component> content)
        : DialogWindow (juce::String(), Palette::grey, false /* Escape does nothing */, true /* on the desktop */)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (content.release(), true);
        centreAroundComponent (nullptr, getWidth(), getHeight());
        setResizable (true, false);
        setAlwaysOnTop (anyWindowAlwaysOnTop());
    }

    void closeButtonPressed() override
    {
        if (auto* transfer = dynamic_cast<TransferDialog*> (getContentComponent()))
            if (transfer->isRunGoingOn())
                return;
        // Hidden, the window leaves its modal state and is deleted with its content.
        setVisible (false);
    }

private:
    // As the framework's own dialogs: kept above windows that are kept on top.
    static bool anyWindowAlwaysOnTop()
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* window = desktop.getComponent (i); window != nullptr && window->isAlwaysOnTop())
                return true;
        return false;
    }

    JUCE_DECLARE_NON_COPYABLE (DeviceOperationWindow)
};
} // namespace

juce::DialogWindow* showDeviceOperationDialog (std::unique_ptr<juce::Component> content)
{
    content->setSize (dialogWidth, dialogHeight);
    auto* window = new DeviceOperationWindow (std::move (content));
    // Modal without waiting; the framework deletes the window once it is dismissed.
    window->enterModalState (true, nullptr, true);
    return window;
}

bool closeDeviceOperationDialog (juce::Component& content)
{
    auto* window = content.findParentComponentOfClass<juce::DialogWindow>();
    if (window == nullptr)
        return false;
    window->exitModalState (closedByTheDialog);
    return true;
}

TransferDialog::TransferDialog()
{
    addAndMakeVisible (percentLabel);
    percentLabel.setText ("0%", juce::dontSendNotification);
    percentLabel.setFont (juce::Font (getRegularTypeface()).withHeight (90.0f));
    percentLabel.setJustificationType (juce::Justification::topLeft);

    addAndMakeVisible (statusLabel);
    statusLabel.setText ("Loading...", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, Palette::grey);
    statusLabel.setFont (juce::Font (getBoldTypeface()).withHeight (30.0f));
    statusLabel.setJustificationType (juce::Justification::topLeft);
}

TransferDialog::~TransferDialog()
{
    stopTimer();
    if (std::exchange (runCounted, false))
    {
        runningTransfers.erase (std::find (runningTransfers.begin(), runningTransfers.end(), this));
        quitIfNoTransferRuns();
    }
}

void TransferDialog::setBackgroundThread (std::shared_ptr<BackgroundThread> monitor)
{
    backgroundThread = std::move (monitor);
}

void TransferDialog::startRun()
{
    if (backgroundThread != nullptr)
    {
        backgroundThread->pause();
        monitorPaused = true;
    }
    runPending = true;
    runCounted = true;
    runningTransfers.push_back (this);
    startRunOnceTheMonitorHasPaused();
    startTimer ((int) tickPeriod.count());
}

bool TransferDialog::startRunOnceTheMonitorHasPaused()
{
    if (! runPending)
        return true;
    // The monitor lets go of the ports at the end of a pass under way, which may take
    // seconds: the window is not held meanwhile, a tick starts the run.
    if (monitorPaused && ! backgroundThread->isPaused())
        return false;
    runPending = false;
    getWorker().start();
    return true;
}

bool TransferDialog::isRunGoingOn()
{
    return runPending || getWorker().isRunning();
}

void TransferDialog::waitForRun()
{
    stopTimer();
    if (std::exchange (runPending, false))
    {
        // The monitor's pass had not ended yet: nothing has reached the device.
        if (std::exchange (runCounted, false))
        {
            runningTransfers.erase (std::find (runningTransfers.begin(), runningTransfers.end(), this));
            std::cerr << "Kolvex: the " << getRunName() << " did not start." << std::endl;
            quitIfNoTransferRuns();
        }
        return;
    }
    getWorker().waitForRun();
    noteRunEnded (getWorker().snapshot(), false);
}

void TransferDialog::noteRunEnded (const WorkerProgress& result, bool shown)
{
    if (! std::exchange (runCounted, false))
        return;
    runningTransfers.erase (std::find (runningTransfers.begin(), runningTransfers.end(), this));

    if (result.progress != 100)
    {
        // A failure is always seen: on the screen, where the user's quit is dropped for it,
        // else on the standard error.
        if (! shown || (waitingQuit != nullptr && waitingRequest == QuitRequest::fromTheSystem))
            std::cerr << "Kolvex: the " << getRunName() << " failed: " << result.status << std::endl;
        else
            waitingQuit = nullptr;
    }
    quitIfNoTransferRuns();
}

std::shared_ptr<BackgroundThread> TransferDialog::takePausedMonitor()
{
    if (! std::exchange (monitorPaused, false))
        return nullptr;
    return backgroundThread;
}

void TransferDialog::giveMonitorBack (bool)
{
    if (const auto monitor = takePausedMonitor())
        monitor->resume();
}

void TransferDialog::timerCallback()
{
    if (! startRunOnceTheMonitorHasPaused())
        return;
    const auto reading = getWorker().snapshot();

    bool close = false;
    if (! reading.running)
    {
        const bool succeeded = reading.progress == 100;
        if (! succeeded || --closeCountdown < 0)
        {
            stopTimer();
            giveMonitorBack (succeeded);
            close = succeeded;
        }
    }

    percentLabel.setText (reading.progress < 0 ? juce::String ("Oops!") : juce::String (reading.progress) + "%",
                          juce::dontSendNotification);
    statusLabel.setText (juce::String::fromUTF8 (reading.status.data(), (int) reading.status.size()),
                         juce::dontSendNotification);

    // The run has ended and shows its result: a quit that waited for it goes on, unless the
    // user has a failure to see first.
    if (! reading.running)
        noteRunEnded (reading, true);

    // Last: the window deletes itself with this component after the callback.
    if (close)
        closeDeviceOperationDialog (*this);
}

void TransferDialog::resized()
{
    percentLabel.setBounds (10, 50, getWidth() - 20, 80);
    statusLabel.setBounds (10, 120, getWidth() - 20, 70);
}

void TransferDialog::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
}
