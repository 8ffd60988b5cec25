#include "ui/SynchronizationComponent.h"

SynchronizationComponent::~SynchronizationComponent()
{
    // Deleted before a tick saw the end of the run: wait for it (at once unless the program
    // is ending), then give the port back to the monitor.
    waitForRun();
    giveMonitorBack (false);
}

void SynchronizationComponent::start (std::shared_ptr<Configuration> newConfiguration)
{
    configuration = std::move (newConfiguration);
    worker.setConfiguration (configuration);
    startRun();
}
