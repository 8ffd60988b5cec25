#include "KolvexResources.h"
#include "platform/BrokenPipe.h"
#include "platform/DisplayLoss.h"
#include "platform/QuitSignals.h"
#include "ui/DeviceOperationDialog.h"
#include "ui/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

// Set while this file's statics are made, before main and so before any thread: a web
// service that resets a connection then fails a write instead of ending the program.
[[maybe_unused]] static const bool brokenPipesIgnored = (platform::ignoreBrokenPipes(), true);

class KolvexApplication : public juce::JUCEApplication
{
public:
    ~KolvexApplication() override
    {
        displayLoss.reset();
        mainWindow.reset();
    }

    const juce::String getApplicationName() override { return JUCE_APPLICATION_NAME_STRING; }
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        // A logout or shutdown (SIGTERM), a closed terminal (SIGHUP) and Ctrl+C (SIGINT) are
        // quit requests like the close button: the loop acts on them, not the handler.
        // Before the window, whose parts start threads.
        const int quitRequests = platform::routeQuitSignals();
        if (quitRequests >= 0)
            juce::LinuxEventLoop::registerFdCallback (quitRequests, [] (int) {
                if (platform::takeQuitRequests())
                    if (auto* application = getInstance())
                        application->systemRequestedQuit();
            });

        mainWindow.reset();
        mainWindow = std::make_unique<MainWindow> (getApplicationName());

        // When the display goes away, Xlib ends the process without a shutdown: the settings
        // are saved first. The framework's handler, installed with the first window, still
        // runs afterwards.
        displayLoss = std::make_unique<platform::DisplayLossAction> ([this] {
            if (mainWindow != nullptr && juce::MessageManager::existsAndIsCurrentThread())
                if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
                    content->saveConfigurationNow();
        });
    }

    void shutdown() override
    {
        displayLoss.reset();
        mainWindow.reset();
    }

    void anotherInstanceStarted (const juce::String&) override {}

    // A transfer to the device is never cut off: the message loop goes on (and the dialog
    // with it) until the transfer has ended, then the program quits as for any quit.
    void systemRequestedQuit() override
    {
        callWhenNoTransferRuns ([] { quit(); });
    }

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                  juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons),
              icon (juce::ImageFileFormat::loadFrom (KolvexResources::icon_png, (size_t) KolvexResources::icon_pngSize))
        {
            setUsingNativeTitleBar (true);
            setIcon (icon);
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

        // DocumentWindow::setIcon only feeds the framework's own title bar: the native window
        // gets the icon from its peer, which is made anew whenever the window is recreated
        // (and the hierarchy is then said to have changed).
        void parentHierarchyChanged() override
        {
            DocumentWindow::parentHierarchyChanged();
            if (auto* peer = getPeer())
                peer->setIcon (icon);
        }

    private:
        juce::Image icon;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<platform::DisplayLossAction> displayLoss;
};

START_JUCE_APPLICATION (KolvexApplication)
