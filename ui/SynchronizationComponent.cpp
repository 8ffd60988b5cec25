#include "ui/SynchronizationComponent.h"

#include "ui/DeviceOperationDialog.h"
#include "ui/Typefaces.h"

SynchronizationComponent::SynchronizationComponent()
{
    addAndMakeVisible (percentLabel);
    percentLabel.setText ("0%", juce::dontSendNotification);
    percentLabel.setFont (juce::Font (getRegularTypeface()).withHeight (90.0f));
    percentLabel.setJustificationType (juce::Justification::topLeft);

    addAndMakeVisible (statusLabel);
    statusLabel.setText ("Loading...", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, juce::Colour (0xff808080));
    statusLabel.setFont (juce::Font (getBoldTypeface()).withHeight (30.0f));
    statusLabel.setJustificationType (juce::Justification::topLeft);
}

SynchronizationComponent::~SynchronizationComponent()
{
    stopTimer();
    // Closed during the run: there is no stop request, so wait for the run, then give the
    // port back to the monitor.
    worker.waitForRun();
    resumeMonitor();
}

void SynchronizationComponent::setBackgroundThread (std::shared_ptr<BackgroundThread> monitor)
{
    backgroundThread = std::move (monitor);
}

void SynchronizationComponent::start (std::shared_ptr<Configuration> newConfiguration)
{
    configuration = std::move (newConfiguration);
    if (backgroundThread != nullptr)
    {
        backgroundThread->pause();
        monitorPaused = true;
    }
    worker.setConfiguration (configuration);
    worker.start();
    startTimer (500);
}

void SynchronizationComponent::resumeMonitor()
{
    if (monitorPaused && backgroundThread != nullptr)
        backgroundThread->resume();
    monitorPaused = false;
}

void SynchronizationComponent::timerCallback()
{
    int progress = 0;
    std::string status;
    bool running = false;
    {
        const std::lock_guard<std::recursive_mutex> lock (worker.getMutex());
        progress = worker.getProgress();
        status = worker.getStatus();
        running = worker.isRunning();
    }

    bool close = false;
    if (! running)
    {
        if (progress == 100)
        {
            if (--closeCountdown < 0)
            {
                stopTimer();
                resumeMonitor();
                close = true;
            }
        }
        else
        {
            stopTimer();
            resumeMonitor();
        }
    }

    percentLabel.setText (progress < 0 ? juce::String ("Oops!") : juce::String (progress) + "%",
                          juce::dontSendNotification);
    statusLabel.setText (juce::String::fromUTF8 (status.data(), (int) status.size()), juce::dontSendNotification);

    // Last: the window deletes itself with this component after the callback.
    if (close)
        closeDeviceOperationDialog (*this);
}

void SynchronizationComponent::resized()
{
    percentLabel.setBounds (10, 50, getWidth() - 20, 80);
    statusLabel.setBounds (10, 120, getWidth() - 20, 70);
}

void SynchronizationComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff181818));
}
