#pragma once

#include "model/Configuration.h"
#include "operations/TransferWorker.h"

#include <memory>

// Sends all twenty scenes of a configuration with their converted audio, track records and
// scene records to the device, on a thread of its own. It publishes a status text, a
// progress (0 to 100, -1 after a failure) and a running flag for its dialog. One worker
// makes one run; its destructor waits for the run to end (there is no stop request).
class SynchronizationThread : public TransferWorker
{
public:
    SynchronizationThread() = default;
    ~SynchronizationThread() override;

    // Call before start.
    void setConfiguration (std::shared_ptr<Configuration> newConfiguration);

private:
    void run() override;

    std::shared_ptr<Configuration> configuration;
};
