#include "ui/SynchronizationComponent.h"

SynchronizationComponent::~SynchronizationComponent()
{
    // Closed during the run: wait for it, then give the port back to the monitor.
    waitForRun();
    giveMonitorBack (false);
}

void SynchronizationComponent::start (std::shared_ptr<Configuration> newConfiguration)
{
    configuration = std::move (newConfiguration);
    worker.setConfiguration (configuration);
    startRun();
}
