#include "ui/DeviceOperationDialog.h"

namespace
{
constexpr int dialogWidth = 600;
constexpr int dialogHeight = 200;
constexpr int closedByTheDialog = 1234;
} // namespace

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
