#include "ui/DeviceOperationDialog.h"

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
    options.dialogBackgroundColour = juce::Colour (0xff808080);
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

void setUpProgressLabels (juce::Component& dialog, juce::Label& percentLabel, juce::Label& statusLabel)
{
    dialog.addAndMakeVisible (percentLabel);
    percentLabel.setText ("0%", juce::dontSendNotification);
    percentLabel.setFont (juce::Font (getRegularTypeface()).withHeight (90.0f));
    percentLabel.setJustificationType (juce::Justification::topLeft);

    dialog.addAndMakeVisible (statusLabel);
    statusLabel.setText ("Loading...", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, juce::Colour (0xff808080));
    statusLabel.setFont (juce::Font (getBoldTypeface()).withHeight (30.0f));
    statusLabel.setJustificationType (juce::Justification::topLeft);
}

void layOutProgressLabels (juce::Component& dialog, juce::Label& percentLabel, juce::Label& statusLabel)
{
    percentLabel.setBounds (10, 50, dialog.getWidth() - 20, 80);
    statusLabel.setBounds (10, 120, dialog.getWidth() - 20, 70);
}

void showWorkerProgress (const WorkerProgress& reading, juce::Label& percentLabel, juce::Label& statusLabel)
{
    percentLabel.setText (reading.progress < 0 ? juce::String ("Oops!") : juce::String (reading.progress) + "%",
                          juce::dontSendNotification);
    statusLabel.setText (juce::String::fromUTF8 (reading.status.data(), (int) reading.status.size()),
                         juce::dontSendNotification);
}
