#pragma once

#include "device/BackgroundThread.h"
#include "model/Configuration.h"
#include "operations/SynchronizationThread.h"
#include "ui/DeviceOperationDialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>

// The content of the synchronisation dialog: runs one synchronisation of all scenes while
// the device monitor is paused and shows its progress and status every 500 ms. It closes
// its dialog two to two and a half seconds after a successful run; after a failure it shows
// "Oops!" with the failure text until the user closes it.
//
// Closed while the run goes on, it waits for the run to end and then resumes the monitor,
// so the monitor is never left paused.
class SynchronizationComponent : public juce::Component, public juce::Timer
{
public:
    SynchronizationComponent();
    ~SynchronizationComponent() override;

    // The device monitor to pause during the run; call before start.
    void setBackgroundThread (std::shared_ptr<BackgroundThread> monitor);

    // Pauses the monitor, starts the worker on the configuration and the 500 ms timer.
    void start (std::shared_ptr<Configuration> newConfiguration);

    void paint (juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;

    const juce::Label& getPercentLabel() const { return percentLabel; }
    const juce::Label& getStatusLabel() const { return statusLabel; }

private:
    void resumeMonitor();

    int closeCountdown = 4;
    std::shared_ptr<BackgroundThread> backgroundThread;
    bool monitorPaused = false;
    std::shared_ptr<Configuration> configuration;
    SynchronizationThread worker;
    std::optional<RunningTransfer> transfer;
    juce::Label percentLabel;
    juce::Label statusLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SynchronizationComponent)
};
