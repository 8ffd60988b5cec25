#include "KolvexResources.h"
#include "platform/BrokenPipe.h"
#include "platform/DisplayLoss.h"
#include "platform/QuitSignals.h"
#include "ui/DeviceOperationDialog.h"
#include "ui/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <utility>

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
            juce::LinuxEventLoop::registerFdCallback (quitRequests, [this] (int) {
                if (platform::takeQuitRequests())
                    requestQuit (QuitRequest::fromTheSystem);
            });

        // The framework opens the display here. Once it is open, losing it is a quit from the
        // system, carried out without the message loop, which cannot go on without it.
        const auto& displays = juce::Desktop::getInstance().getDisplays();
        displayLoss = std::make_unique<platform::DisplayLossAction> ([this] { endWithoutTheDisplay(); });
        // No display could be opened (none named, or gone before the program reached it):
        // there is nothing to show the window on, and nothing to save yet.
        if (displays.getPrimaryDisplay() == nullptr)
        {
            std::cerr << "Kolvex: no display to show the window on." << std::endl;
            setApplicationReturnValue (platform::DisplayLossAction::displayLossExitStatus);
            quit();
            return;
        }

        mainWindow.reset();
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override
    {
        // The end of the session is under way: it saves in the window's destruction.
        ending = true;
        mainWindow.reset();
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override { requestQuit (QuitRequest::fromTheSystem); }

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

        void closeButtonPressed() override
        {
            if (auto* application = dynamic_cast<KolvexApplication*> (juce::JUCEApplication::getInstance()))
                application->requestQuit (QuitRequest::fromTheWindow);
        }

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
    // Every quit but the display's: a transfer to the device is never cut off; the message
    // loop goes on (and the dialog with it) until the transfer has ended. Quitting from the
    // window then says so when the settings could not be saved, before the program ends.
    void requestQuit (QuitRequest request)
    {
        quitWhenNoTransferRuns (request, [this, request] {
            auto* content = getMainComponent();
            if (request == QuitRequest::fromTheSystem || content == nullptr)
            {
                quit();
                return;
            }
            if (std::exchange (quittingFromTheWindow, true))
                return; // its message is up; the system may still end it at once
            content->saveBeforeQuitting ([] { quit(); });
        });
    }

    // The display has gone: what a quit from the system does, on this thread, and the
    // process ends once it returns.
    void endWithoutTheDisplay()
    {
        // Only the framework talks to the display, on the message thread; a break found
        // elsewhere, or after the session's end has begun, ends the process as it is.
        if (ending || ! juce::MessageManager::existsAndIsCurrentThread())
            return;
        waitForTransfersToEnd();
        if (auto* content = getMainComponent())
            content->saveConfigurationNow();
    }

    MainComponent* getMainComponent() const
    {
        return mainWindow != nullptr ? dynamic_cast<MainComponent*> (mainWindow->getContentComponent()) : nullptr;
    }

    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<platform::DisplayLossAction> displayLoss;
    bool quittingFromTheWindow = false;
    bool ending = false;
};

START_JUCE_APPLICATION (KolvexApplication)
