#include "ui/SidebarComponent.h"

#include "platform/FolderChooser.h"
#include "platform/PathBytes.h"
#include "ui/DeviceOperationDialog.h"
#include "ui/FirmwareDialogs.h"
#include "ui/Typefaces.h"

#include <functional>
#include <optional>

namespace
{
const char* const chooserTitle = "Please select the directory to use...";

// Stands for the directory chooser in the framework's modal state: no size, draws nothing,
// and refuses input elsewhere quietly (the framework's default would beep and raise the
// main window over the chooser). It watches the chooser's process, when there is one,
// and hands on its answer; destroyed, it kills the chooser.
class ChooserHold : public juce::Component, private juce::Timer
{
public:
    using Closed = std::function<void (std::optional<juce::File>)>;

    ChooserHold (std::unique_ptr<platform::FolderChooser> process, Closed whenClosed)
        : chooser (std::move (process)), onClosed (std::move (whenClosed))
    {
        if (chooser != nullptr)
            startTimer (100);
    }
    ~ChooserHold() override { stopTimer(); }

    void inputAttemptWhenModal() override {}

private:
    void timerCallback() override
    {
        if (chooser->isOpen())
            return;
        stopTimer();
        auto handOn = std::move (onClosed);
        handOn (chooser->pickedFolder()); // may delete this
    }

    std::unique_ptr<platform::FolderChooser> chooser;
    Closed onClosed;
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

    // The chooser is a process of its own, which the framework would wait for in a message
    // loop of its own with the rest of the program live (and a quit then waits for it in a
    // pipe read). Instead it runs on its own while a component holds the modal state, so
    // nothing else takes input meanwhile and a quit goes ahead at once.
    const auto home = platform::homeFolder();
    auto process = platform::FolderChooser::open (chooserTitle, home, (juce::uint64) (juce::pointer_sized_uint) getWindowHandle());
    const bool native = process != nullptr;
    chooserHold = std::make_unique<ChooserHold> (std::move (process), [this] (std::optional<juce::File> picked) {
        chooserHold.reset();
        if (picked.has_value())
            fileExplorer.addDirectory (*picked);
    });
    addChildComponent (*chooserHold);
    chooserHold->enterModalState (false);
    if (native)
        return;

    // Neither zenity nor kdialog: the framework's own browser, modal of its own.
    chooser = std::make_unique<juce::FileChooser> (chooserTitle, platform::fileFromBytes (home), juce::String(), false);
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                          [this] (const juce::FileChooser& closed) {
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
