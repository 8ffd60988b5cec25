#include "ui/SidebarComponent.h"

#include "ui/DeviceOperationDialog.h"
#include "ui/FirmwareDialogs.h"
#include "ui/Typefaces.h"

namespace
{
// Stands for the native directory chooser in the framework's modal state: no size, draws
// nothing, and refuses input elsewhere quietly (the framework's default would beep and
// raise the main window over the chooser).
class ChooserHold : public juce::Component
{
public:
    void inputAttemptWhenModal() override {}
};
} // namespace

SidebarComponent::SidebarComponent()
{
    titleLabel.setText ("Library", juce::dontSendNotification);
    titleLabel.setJustificationType (juce::Justification::centredLeft);
    titleLabel.setFont (juce::Font (getRegularTypeface()).withHeight (45.0f));
    addAndMakeVisible (titleLabel);

    viewport.setViewedComponent (&fileExplorer, false);
    addAndMakeVisible (viewport);

    firmwareButton.setButtonText (iconText (Icon::firmware));
    firmwareButton.onClick = [this] { openFirmwareInfoDialog(); };
    firmwareButton.setLookAndFeel (&buttonStyle);
    addAndMakeVisible (firmwareButton);

    addFolderButton.setButtonText (iconText (Icon::folderOpen));
    addFolderButton.onClick = [this] { addFolder(); };
    addFolderButton.setLookAndFeel (&buttonStyle);
    addAndMakeVisible (addFolderButton);

    startTimer (1000);
}

SidebarComponent::~SidebarComponent()
{
    stopTimer();
    addFolderButton.setLookAndFeel (nullptr);
    firmwareButton.setLookAndFeel (nullptr);
    // The explorer is a member: the viewport must never hold on to it.
    viewport.setViewedComponent (nullptr, false);
}

void SidebarComponent::setBackgroundThread (std::shared_ptr<BackgroundThread> monitor)
{
    backgroundThread = std::move (monitor);
}

void SidebarComponent::setConfiguration (std::shared_ptr<Configuration> configuration)
{
    fileExplorer.setConfiguration (std::move (configuration));
}

void SidebarComponent::setPreviewCallback (PreviewCallback callback)
{
    fileExplorer.setPreviewCallback (std::move (callback));
}

void SidebarComponent::openFirmwareInfoDialog()
{
    auto dialog = std::make_unique<FirmwareInfoComponent>();
    dialog->setBackgroundThread (backgroundThread);
    showDeviceOperationDialog (std::move (dialog));
}

void SidebarComponent::addFolder()
{
    if (chooserHold != nullptr)
        return;

    // The native chooser is a process of its own, which the framework would wait for in a
    // message loop of its own with the rest of the program live (and a quit then waits for
    // it in a pipe read). Instead it runs asynchronously while this component holds the
    // modal state, so nothing else takes input meanwhile and a quit goes ahead at once.
    chooserHold = std::make_unique<ChooserHold>();
    addChildComponent (*chooserHold);
    chooserHold->enterModalState (false);

    // The native chooser moves the process's working directory: put it back afterwards.
    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();
    chooser = std::make_unique<juce::FileChooser> ("Please select the directory to use...",
                                                   juce::File::getSpecialLocation (juce::File::userHomeDirectory),
                                                   juce::String(), true);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                          [this, workingDirectory] (const juce::FileChooser& closed) {
                              workingDirectory.setAsCurrentWorkingDirectory();
                              chooserHold.reset();
                              const auto picked = closed.getResults();
                              if (! picked.isEmpty())
                                  fileExplorer.addDirectory (picked.getFirst());
                          });
}

void SidebarComponent::paint (juce::Graphics&)
{
}

void SidebarComponent::resized()
{
    const int width = getWidth();
    const int height = getHeight();

    titleLabel.setBounds (0, 0, width, 50);
    viewport.setBounds (0, 50, width, height - 110);
    // The explorer then sets its own height to that of its rows.
    fileExplorer.setBounds (fileExplorer.getX(), fileExplorer.getY(), width - 10, height - 110);
    firmwareButton.setBounds (0, height - 50, 50, 50);
    addFolderButton.setBounds (width - 60, height - 50, 50, 50);
}

void SidebarComponent::timerCallback()
{
    bool updateAdvised = false;

    if (backgroundThread != nullptr && backgroundThread->isConnected())
        if (const auto info = backgroundThread->getFirmwareInfo())
            updateAdvised = info->versionMajor == 0 || (info->versionMajor == 1 && info->versionMinor < 3);

    juce::LookAndFeel& wanted = updateAdvised ? static_cast<juce::LookAndFeel&> (alertButtonStyle) : buttonStyle;
    if (&firmwareButton.getLookAndFeel() != &wanted)
    {
        firmwareButton.setLookAndFeel (&wanted);
        firmwareButton.repaint();
    }
}
