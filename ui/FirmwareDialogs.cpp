#include "ui/FirmwareDialogs.h"

#include "platform/PathBytes.h"
#include "platform/StartFolder.h"
#include "ui/DeviceOperationDialog.h"
#include "ui/Styles.h"
#include "ui/Typefaces.h"

#include <chrono>
#include <filesystem>
#include <iomanip>
#include <sstream>

namespace
{

juce::String fromUtf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

// Has the monitor read the firmware information again and resumes it once the moment has
// come, without holding the message thread meanwhile. The framework's timers may call a
// little early, so the time left is checked.
void refreshAndResumeAt (std::shared_ptr<BackgroundThread> monitor, std::chrono::steady_clock::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds> (due - std::chrono::steady_clock::now());
    if (left.count() > 0)
    {
        juce::Timer::callAfterDelay ((int) left.count(), [monitor = std::move (monitor), due]() mutable {
            refreshAndResumeAt (std::move (monitor), due);
        });
        return;
    }
    monitor->refreshFirmwareInfo();
    monitor->resume();
}
} // namespace

std::string describeFirmware (const std::optional<FirmwareInfo>& info)
{
    if (! info.has_value())
        return "Error Getting Firmware Info";

    std::ostringstream text;
    if (info->versionMajor < 1 || (info->versionMajor == 1 && info->versionMinor < 2))
        text << "Firmware Update Needed\n";
    text << "Version: " << info->versionMajor << "." << std::setw (2) << std::setfill ('0') << info->versionMinor
         << "\n";
    text << "Checksum: 0x" << std::hex << std::nouppercase << std::setw (8) << std::setfill ('0') << info->checksum;
    return text.str();
}

//==============================================================================
FirmwareInfoComponent::FirmwareInfoComponent()
{
    titleLabel.setText ("Firmware Information", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (getRegularTypeface()).withHeight (60.0f));

    infoLabel.setText ("Getting Info...", juce::dontSendNotification);
    infoLabel.setColour (juce::Label::textColourId, Palette::grey);
    infoLabel.setFont (juce::Font (getBoldTypeface()).withHeight (30.0f));

    updateButton.setButtonText ("Update");
    setButtonColours (updateButton, Palette::go, Palette::goPressed);
    updateButton.onClick = [this] { startFirmwareUpdate(); };

    addAndMakeVisible (titleLabel);
    addAndMakeVisible (infoLabel);
    addAndMakeVisible (updateButton);
    startTimer (500);
}

FirmwareInfoComponent::~FirmwareInfoComponent()
{
    stopTimer();
}

void FirmwareInfoComponent::setBackgroundThread (std::shared_ptr<BackgroundThread> monitor)
{
    backgroundThread = std::move (monitor);
}

void FirmwareInfoComponent::timerCallback()
{
    if (backgroundThread == nullptr)
        return;
    infoLabel.setText (fromUtf8 (describeFirmware (backgroundThread->getFirmwareInfo())), juce::dontSendNotification);
}

void FirmwareInfoComponent::startFirmwareUpdate()
{
    // The folder the program started in, never the working directory: an image found
    // wherever that has moved to is not for the device.
    // The folder's name need not be UTF-8 (see platform/PathBytes.h).
    const auto image = platform::fileFromBytes ((platform::startFolder() / "firmware.bin").native());
    if (image.exists())
    {
        auto update = std::make_unique<FirmwareUpdateComponent>();
        update->setBackgroundThread (backgroundThread);
        update->start (image.getFullPathName());
        showDeviceOperationDialog (std::move (update));
        return;
    }

    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Error",
                                            "Unable to find firmware file.\n\n"
                                                + platform::displayableText (platform::bytesOf (image)));
}

void FirmwareInfoComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    titleLabel.setBounds (10, 10, w - 20, 80);
    infoLabel.setBounds (10, 70, w - 20, h - 80);
    updateButton.setBounds (w - 115, h - 50, 105, 40);
}

void FirmwareInfoComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
}

//==============================================================================
FirmwareUpdateComponent::~FirmwareUpdateComponent()
{
    // Closed before it closed itself: wait for the run (ended already, unless the program is
    // ending), then hand the device back to the
    // monitor with its new firmware information. After a success the device is starting its
    // new firmware; it gets the rest of the time the dialog would have shown "Complete"
    // before it is asked for its information. The monitor stays paused until then; the wait
    // outlives the dialog.
    waitForRun();
    const bool succeeded = worker.getProgress() == 100;
    if (succeeded)
    {
        if (auto monitor = takePausedMonitor())
            refreshAndResumeAt (std::move (monitor), std::chrono::steady_clock::now() + tickPeriod * ticksBeforeClosing());
        return;
    }
    giveMonitorBack (false);
}

void FirmwareUpdateComponent::start (const juce::String& path)
{
    // UTF-8 all the way: no path is narrowed through a code page.
    worker.setFirmwarePath (std::filesystem::u8path (path.toStdString()));
    startRun();
}

void FirmwareUpdateComponent::giveMonitorBack (bool runSucceeded)
{
    if (const auto monitor = takePausedMonitor())
    {
        if (runSucceeded)
            monitor->refreshFirmwareInfo();
        monitor->resume();
    }
}
