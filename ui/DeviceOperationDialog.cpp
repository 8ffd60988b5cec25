#include "ui/DeviceOperationDialog.h"

#include "ui/Styles.h"
#include "ui/Typefaces.h"

#include <utility>

namespace
{
constexpr int dialogWidth = 600;
constexpr int dialogHeight = 200;
constexpr int closedByTheDialog = 1234;

int runningTransfers = 0;
std::function<void()> waitingForTransfers;
} // namespace

RunningTransfer::RunningTransfer()
{
    ++runningTransfers;
}

RunningTransfer::~RunningTransfer()
{
    if (--runningTransfers == 0 && waitingForTransfers != nullptr)
        std::exchange (waitingForTransfers, nullptr)();
}

void callWhenNoTransferRuns (std::function<void()> action)
{
    if (runningTransfers == 0)
        action();
    else if (waitingForTransfers == nullptr)
        waitingForTransfers = std::move (action);
}

juce::DialogWindow* showDeviceOperationDialog (std::unique_ptr<juce::Component> content)
{
    content->setSize (dialogWidth, dialogHeight);

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = juce::String();
    options.dialogBackgroundColour = Palette::grey;
    options.content.setOwned (content.release());
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = false;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    auto* window = options.launchAsync();

    // The framework sizes the window for its own title bar and frame before it switches to
    // the native title bar, which would hand the content that extra room: give the content
    // its own size back, about the same centre.
    const auto centre = window->getBounds().getCentre();
    window->setContentComponentSize (dialogWidth, dialogHeight);
    window->setCentrePosition (centre);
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
    getWorker().start();
    transfer.emplace();
    startTimer ((int) tickPeriod.count());
}

void TransferDialog::waitForRun()
{
    stopTimer();
    getWorker().waitForRun();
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

    // The run has ended and shows its result: a quit that waited for it goes on.
    if (! reading.running)
        transfer.reset();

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
