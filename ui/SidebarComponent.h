#pragma once

#include "device/BackgroundThread.h"
#include "model/Configuration.h"
#include "ui/FileExplorerComponent.h"
#include "ui/PreviewCallback.h"
#include "ui/Styles.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The library panel of the main screen: the title, the scrolling folder list, the firmware
// button (bottom left, with the alert badge while the connected device's firmware is older
// than 1.3) and the add-folder button (bottom right).
class SidebarComponent : public juce::Component, public juce::Timer
{
public:
    SidebarComponent();
    ~SidebarComponent() override;

    void setBackgroundThread (std::shared_ptr<BackgroundThread> monitor);
    void setConfiguration (std::shared_ptr<Configuration> configuration);
    void setPreviewCallback (PreviewCallback callback);

    void openFirmwareInfoDialog();
    // Asks for a folder with the system's directory chooser and returns at once; the folder
    // is added when the chooser answers. While the chooser is open the program takes no
    // input (it is modal); destroying the sidebar closes it without waiting.
    void addFolder();

    // Every 1000 ms: shows the badge while an update is advised.
    void timerCallback() override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    std::shared_ptr<BackgroundThread> backgroundThread;
    FontAwesomeButtonStyle buttonStyle;
    FontAwesomeButtonStyleAlert alertButtonStyle;
    juce::Label titleLabel;
    juce::Viewport viewport;
    FileExplorerComponent fileExplorer;
    juce::TextButton firmwareButton;
    juce::TextButton addFolderButton;
    // While the directory chooser is open: the component that holds the modal state for it
    // and watches its process; the framework's own chooser where the desktop has none.
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<juce::Component> chooserHold;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SidebarComponent)
};
