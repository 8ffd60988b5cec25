#pragma once

#include "model/Configuration.h"
#include "operations/SynchronizationThread.h"
#include "ui/DeviceOperationDialog.h"

#include <memory>

// The content of the synchronisation dialog: runs one synchronisation of all scenes while
// the device monitor is paused and shows its progress and status every 500 ms. It closes
// its dialog two to two and a half seconds after a successful run; after a failure it shows
// "Oops!" with the failure text until the user closes it.
//
// Its window does not close while the run goes on. Deleted during the run all the same
// (the program ends), it waits for the run to end and then resumes the monitor, so the
// monitor is never left paused.
class SynchronizationComponent : public TransferDialog
{
public:
    SynchronizationComponent() = default;
    ~SynchronizationComponent() override;

    // Pauses the monitor, starts the worker on the configuration and the 500 ms timer.
    void start (std::shared_ptr<Configuration> newConfiguration);

private:
    TransferWorker& getWorker() override { return worker; }
    const char* getRunName() const override { return "synchronisation"; }

    std::shared_ptr<Configuration> configuration;
    SynchronizationThread worker;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SynchronizationComponent)
};
