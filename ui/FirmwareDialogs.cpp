#include "ui/FirmwareDialogs.h"

#include "platform/StartFolder.h"
#include "ui/DeviceOperationDialog.h"
#include "ui/Typefaces.h"

#include <chrono>
#include <filesystem>
#include <iomanip>
#include <sstream>

namespace
{
const juce::Colour background (0xff181818);
const juce::Colour grey (0xff808080);
constexpr std::chrono::milliseconds timerPeriod { 500 };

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
    infoLabel.setColour (juce::Label::textColourId, grey);
    infoLabel.setFont (juce::Font (getBoldTypeface()).withHeight (30.0f));

    updateButton.setButtonText ("Update");
    updateButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff24c964));
    updateButton.setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff24c964));
    updateButton.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff0da448));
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
    // The folder the program started in, never the working directory: the directory chooser
    // moves that to the home folder, and whatever lies there is not for the device.
    const auto imagePath = platform::startFolder() / "firmware.bin";
    const juce::File image (juce::String::fromUTF8 (imagePath.u8string().c_str()));
    if (image.exists())
    {
        auto update = std::make_unique<FirmwareUpdateComponent>();
        update->setBackgroundThread (backgroundThread);
        update->start (image.getFullPathName());
        showDeviceOperationDialog (std::move (update));
        return;
    }

    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Error",
                                            "Unable to find firmware file.\n\n" + image.getFullPathName());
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
    g.fillAll (background);
}

//==============================================================================
FirmwareUpdateComponent::FirmwareUpdateComponent()
{
    setUpProgressLabels (*this, percentLabel, statusLabel);
}

FirmwareUpdateComponent::~FirmwareUpdateComponent()
{
    stopTimer();
    // Closed before it closed itself: there is no stop request, so wait for the run, then
    // hand the device back to the monitor with its new firmware information. After a
    // success the device is starting its new firmware; it gets the rest of the time the
    // dialog would have shown "Complete" before it is asked for its information. The
    // monitor stays paused until then; the wait outlives the dialog.
    worker.waitForRun();
    const bool succeeded = worker.getProgress() == 100;
    if (succeeded && monitorPaused && backgroundThread != nullptr)
    {
        monitorPaused = false;
        refreshAndResumeAt (backgroundThread, std::chrono::steady_clock::now() + timerPeriod * (closeCountdown + 1));
        return;
    }
    finishWithMonitor (succeeded);
}

void FirmwareUpdateComponent::setBackgroundThread (std::shared_ptr<BackgroundThread> monitor)
{
    backgroundThread = std::move (monitor);
}

void FirmwareUpdateComponent::start (const juce::String& path)
{
    if (backgroundThread != nullptr)
    {
        backgroundThread->pause();
        monitorPaused = true;
    }
    // UTF-8 all the way: no path is narrowed through a code page.
    worker.setFirmwarePath (std::filesystem::u8path (path.toStdString()));
    worker.start();
    transfer.emplace();
    startTimer ((int) timerPeriod.count());
}

void FirmwareUpdateComponent::finishWithMonitor (bool refreshFirmwareInfo)
{
    if (! monitorPaused || backgroundThread == nullptr)
        return;
    monitorPaused = false;
    if (refreshFirmwareInfo)
        backgroundThread->refreshFirmwareInfo();
    backgroundThread->resume();
}

void FirmwareUpdateComponent::timerCallback()
{
    const auto reading = readWorkerProgress (worker);

    bool close = false;
    if (! reading.running)
    {
        if (reading.progress == 100)
        {
            if (--closeCountdown < 0)
            {
                stopTimer();
                finishWithMonitor (true);
                close = true;
            }
        }
        else
        {
            stopTimer();
            finishWithMonitor (false);
        }
    }

    showWorkerProgress (reading, percentLabel, statusLabel);

    // The run has ended and shows its result: a quit that waited for it goes on.
    if (! reading.running)
        transfer.reset();

    // Last: the window deletes itself with this component after the callback.
    if (close)
        closeDeviceOperationDialog (*this);
}

void FirmwareUpdateComponent::resized()
{
    layOutProgressLabels (*this, percentLabel, statusLabel);
}

void FirmwareUpdateComponent::paint (juce::Graphics& g)
{
    g.fillAll (background);
}
