// An empty window of the program's size and background, with a native title bar like the
// program's: what the framework alone costs when idle.

#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// A JUCE application whose one window holds a 1300 by 800 component filled with a single colour;
// the application creates the window in initialise, destroys it in shutdown, and the window's
// close button asks the application to quit.
class Content : public juce::Component
{
public:
    Content() { setSize (1300, 800); }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff181818)); }
};

class MinimalWindow : public juce::DocumentWindow
{
public:
    MinimalWindow()
        : DocumentWindow ("MinimalWindow", juce::Colours::black, DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new Content(), true);
        setResizable (true, true);
        // The window already has the content's size here, because setContentOwned was told to
        // resize to fit it, so this call must come after it.
        centreWithSize (getWidth(), getHeight());
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
};

class MinimalApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return JUCE_APPLICATION_NAME_STRING; }
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }
    // Allowed so that it can run beside another instance of the program.
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String&) override { window = std::make_unique<MinimalWindow>(); }
    // Ends the window while the framework is still running, before the application object goes
    // away.
    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<MinimalWindow> window;
};
} // namespace

START_JUCE_APPLICATION (MinimalApplication)
