// The dialog frame in real windows: needs an X server.
#include "ui/DeviceOperationDialog.h"
#include "ui/FirmwareDialogs.h"
#include "ui/SynchronizationComponent.h"
#include "tests/ui_dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>

using namespace dialog_testing;
using devicesim::Simulator;

namespace
{
bool hasCornerResizer (juce::Component& window)
{
    for (int i = 0; i < window.getNumChildComponents(); ++i)
        if (dynamic_cast<juce::ResizableCornerComponent*> (window.getChildComponent (i)) != nullptr)
            return true;
    return false;
}

class DialogWindows : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Leave no window behind for the next test.
        for (auto* window : topLevelWindows<juce::TopLevelWindow>())
            window->exitModalState (0);
        pumpMessages (100ms);
    }

    ScopedDataFolder data;
};
} // namespace

TEST_F (DialogWindows, TheFrameIsAModalGreyResizableWindowThatEscapeDoesNotClose)
{
    auto* frame = showDeviceOperationDialog (std::make_unique<SynchronizationComponent>());
    ASSERT_NE (frame, nullptr);
    juce::Component::SafePointer<juce::DialogWindow> window (frame);
    pumpMessages (100ms);
    ASSERT_NE (window.getComponent(), nullptr);

    EXPECT_TRUE (frame->isCurrentlyModal());
    EXPECT_TRUE (frame->isVisible());
    EXPECT_EQ (frame->getName(), "");
    EXPECT_EQ (frame->getBackgroundColour(), juce::Colour (0xff808080));
    EXPECT_TRUE (frame->isUsingNativeTitleBar());
    EXPECT_TRUE (frame->isResizable());
    EXPECT_FALSE (hasCornerResizer (*frame));
    auto* content = frame->getContentComponent();
    ASSERT_NE (dynamic_cast<SynchronizationComponent*> (content), nullptr);
    EXPECT_EQ (content->getWidth(), 600);
    EXPECT_EQ (content->getHeight(), 200);

    static_cast<juce::Component&> (*frame).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    pumpMessages (100ms);
    ASSERT_NE (window.getComponent(), nullptr);
    EXPECT_TRUE (frame->isVisible());
    EXPECT_TRUE (frame->isCurrentlyModal());

    // The title bar's close button: the window goes, and its content with it.
    juce::Component::SafePointer<juce::Component> contentPointer (content);
    frame->closeButtonPressed();
    pumpMessages (100ms);
    EXPECT_EQ (window.getComponent(), nullptr);
    EXPECT_EQ (contentPointer.getComponent(), nullptr);
}

TEST_F (DialogWindows, ASynchronisationDialogClosesItsWindowAfterSuccess)
{
    Simulator device (data.device (1));
    auto monitor = std::make_shared<BackgroundThread>();
    auto content = std::make_unique<SynchronizationComponent>();
    auto& dialog = *content;
    dialog.setBackgroundThread (monitor);
    dialog.start (std::make_shared<Configuration>());
    juce::Component::SafePointer<juce::DialogWindow> window (showDeviceOperationDialog (std::move (content)));

    ASSERT_TRUE (tickUntilStatus (dialog, "Complete"));
    for (int tick = 2; tick <= 5; ++tick)
        dialog.timerCallback();
    EXPECT_NE (window.getComponent(), nullptr); // deleted after the callback, not inside it
    pumpMessages (100ms);
    EXPECT_EQ (window.getComponent(), nullptr);
    EXPECT_TRUE (waitFor ([&monitor] { return monitor->isConnected(); }, 5s));
}

TEST_F (DialogWindows, UpdateOpensOnAFolderNamedLikeTheImageAndFails)
{
    std::filesystem::create_directory (data.files() / "firmware.bin");
    testing_support::ScopedStartFolder startFolder (data.files());
    auto monitor = std::make_shared<BackgroundThread>();

    FirmwareInfoComponent info;
    info.setBackgroundThread (monitor);
    info.getUpdateButton().triggerClick();
    pumpMessages (100ms);

    const auto dialogs = topLevelWindows<juce::DialogWindow>();
    ASSERT_EQ (dialogs.size(), 1u);
    EXPECT_TRUE (dialogs[0]->isCurrentlyModal());
    auto* update = dynamic_cast<FirmwareUpdateComponent*> (dialogs[0]->getContentComponent());
    ASSERT_NE (update, nullptr);
    EXPECT_EQ (update->getWidth(), 600);
    ASSERT_TRUE (tickUntilStatus (*update, "Invalid firmware file."));
    EXPECT_EQ (text (update->getPercentLabel()), "Oops!");
    EXPECT_TRUE (dialogs[0]->isVisible()); // stays until the user closes it
}

TEST_F (DialogWindows, AStartFolderNamedInLatin1IsWhereTheImageIsLookedForAndIsShownReadably)
{
    const auto start = data.files() / "Andr\xe0_programs_folder_named_on_an_older_system";
    std::filesystem::create_directory (start);
    testing_support::ScopedStartFolder startFolder (start);
    FirmwareInfoComponent info;

    // Without an image: the message names the place readably.
    info.getUpdateButton().triggerClick();
    pumpMessages (100ms);
    auto alerts = topLevelWindows<juce::AlertWindow>();
    ASSERT_EQ (alerts.size(), 1u);
    const std::string shown = "Error. Unable to find firmware file.\n\n" + data.files().string()
                              + "/Andr\xef\xbf\xbd_programs_folder_named_on_an_older_system/firmware.bin";
    EXPECT_EQ (alerts[0]->getDescription(), juce::String::fromUTF8 (shown.data(), (int) shown.size()));
    alerts[0]->exitModalState (0);
    pumpMessages (100ms);

    // With an image there, the update reads it by that path, byte for byte, and goes on to
    // look for a device.
    writeBytes (start / "firmware.bin", 100);
    info.getUpdateButton().triggerClick();
    pumpMessages (100ms);
    const auto dialogs = topLevelWindows<juce::DialogWindow>();
    ASSERT_EQ (dialogs.size(), 1u);
    auto* update = dynamic_cast<FirmwareUpdateComponent*> (dialogs[0]->getContentComponent());
    ASSERT_NE (update, nullptr);
    ASSERT_TRUE (tickUntilStatus (*update, "No devices connected."));
}

TEST_F (DialogWindows, UpdateWithoutAnImageSaysSo)
{
    testing_support::ScopedStartFolder startFolder (data.files());
    // An image in the working directory, which the directory chooser moves about, is not
    // the one of the folder the program started in.
    const auto elsewhere = data.files() / "elsewhere";
    std::filesystem::create_directory (elsewhere);
    writeBytes (elsewhere / "firmware.bin", 100);
    ScopedWorkingDirectory workingDirectory (elsewhere);

    FirmwareInfoComponent info;
    info.getUpdateButton().triggerClick();
    pumpMessages (100ms);

    EXPECT_TRUE (topLevelWindows<juce::DialogWindow>().empty());
    const auto alerts = topLevelWindows<juce::AlertWindow>();
    ASSERT_EQ (alerts.size(), 1u);
    const auto expectedPath = juce::File (data.files().string()).getChildFile ("firmware.bin").getFullPathName();
    EXPECT_EQ (alerts[0]->getName(), "Error");
    EXPECT_EQ (alerts[0]->getDescription(), "Error. Unable to find firmware file.\n\n" + expectedPath);
    EXPECT_EQ (alerts[0]->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (alerts[0]->getNumButtons(), 1);
}
