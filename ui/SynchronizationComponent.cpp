#include "ui/SynchronizationComponent.h"

#include "ui/DeviceOperationDialog.h"

SynchronizationComponent::SynchronizationComponent()
{
    setUpProgressLabels (*this, percentLabel, statusLabel);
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
    transfer.emplace();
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
    const auto reading = readWorkerProgress (worker);

    bool close = false;
    if (! reading.running)
    {
        if (reading.progress == 100)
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

    showWorkerProgress (reading, percentLabel, statusLabel);

    // The run has ended and shows its result: a quit that waited for it goes on.
    if (! reading.running)
        transfer.reset();

    // Last: the window deletes itself with this component after the callback.
    if (close)
        closeDeviceOperationDialog (*this);
}

void SynchronizationComponent::resized()
{
    layOutProgressLabels (*this, percentLabel, statusLabel);
}

void SynchronizationComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff181818));
}
