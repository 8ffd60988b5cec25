#pragma once

#include "device/BackgroundThread.h"
#include "operations/FirmwareUpdateThread.h"
#include "ui/DeviceOperationDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <string>

// The text of the firmware information dialog: "Firmware Update Needed" above the version
// when it is below 1.2, the version as major.minor with at least two minor digits and the
// checksum as eight hexadecimal digits; "Error Getting Firmware Info" without information.
std::string describeFirmware (const std::optional<FirmwareInfo>& info);

// The content of the firmware information dialog: shows the device monitor's firmware
// version and checksum, refreshed every 500 ms, and an "Update" button that opens the
// firmware update dialog on "firmware.bin" in the folder the program started in.
class FirmwareInfoComponent : public juce::Component, public juce::Timer
{
public:
    FirmwareInfoComponent();
    ~FirmwareInfoComponent() override;

    void setBackgroundThread (std::shared_ptr<BackgroundThread> monitor);

    // The "Update" button: opens the update dialog when something exists at "firmware.bin",
    // else says that the file is missing.
    void startFirmwareUpdate();

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    const juce::Label& getInfoLabel() const { return infoLabel; }
    juce::TextButton& getUpdateButton() { return updateButton; }

private:
    std::shared_ptr<BackgroundThread> backgroundThread;
    juce::Label titleLabel;
    juce::Label infoLabel;
    juce::TextButton updateButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareInfoComponent)
};

// The content of the firmware update dialog: runs one firmware update while the device
// monitor is paused and shows its progress and status every 500 ms. After a successful
// run it has the monitor read the firmware information again, resumes it and closes its
// dialog; after a failure it resumes the monitor and shows "Oops!" with the failure text.
//
// Its window does not close while the run goes on: an update is never abandoned. Closed
// after the run, before it closed itself, it resumes the monitor; when the run succeeded,
// the monitor reads the firmware information again and resumes once the rest of the time
// the dialog would have shown "Complete" has passed.
class FirmwareUpdateComponent : public TransferDialog
{
public:
    FirmwareUpdateComponent() = default;
    ~FirmwareUpdateComponent() override;

    // Pauses the monitor, starts the worker on the image and the 500 ms timer.
    void start (const juce::String& path);

private:
    TransferWorker& getWorker() override { return worker; }
    const char* getRunName() const override { return "firmware update"; }
    void giveMonitorBack (bool runSucceeded) override;

    FirmwareUpdateThread worker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdateComponent)
};
