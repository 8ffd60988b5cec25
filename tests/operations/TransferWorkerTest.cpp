#include "operations/FirmwareUpdateThread.h"
#include "operations/SynchronizationThread.h"
#include "operations/TransferWorker.h"
#include "platform/RegularFile.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;
using testing_support::waitFor;

namespace
{
// A run that publishes its end while something it holds (as a port it closes) is still
// being let go of, until the test releases it.
class HoldingWorker : public TransferWorker
{
public:
    ~HoldingWorker() override { waitForRun(); }

    std::promise<void> release;
    std::atomic<bool> lettingGo { false };

private:
    void run() override
    {
        struct Held
        {
            HoldingWorker& worker;
            ~Held()
            {
                worker.lettingGo = true;
                released.wait();
            }
            std::shared_future<void> released;
        } held { *this, release.get_future().share() };

        publish (40, "Halfway.", true);
        fail ("Gone.");
    }
};
} // namespace

TEST (TransferWorker, TheEndOfARunIsPublishedOnceTheRunHasLetGoOfWhatItHeld)
{
    HoldingWorker worker;
    ASSERT_TRUE (worker.start());
    ASSERT_TRUE (waitFor ([&worker] { return worker.lettingGo.load(); }, 10s));

    // Whoever sees the end may take the port at once, so the end is not shown yet.
    auto reading = worker.snapshot();
    EXPECT_TRUE (reading.running);
    EXPECT_EQ (reading.progress, 40);
    EXPECT_EQ (reading.status, "Halfway.");

    worker.release.set_value();
    ASSERT_TRUE (waitFor ([&worker] { return ! worker.isRunning(); }, 10s));
    reading = worker.snapshot();
    EXPECT_FALSE (reading.running);
    EXPECT_EQ (reading.progress, -1);
    EXPECT_EQ (reading.status, "Gone.");
}

// Longer, and a file on a mount that stopped answering holds a transfer and its dialog (and a
// quit that waits for it) past any user's patience; shorter, and a slow network mount passes
// for a broken one.
TEST (TransferWorker, AWaitOnAFileLastsHalfAMinuteUnlessSetOtherwise)
{
    EXPECT_GE (platform::fileWaitLimit, 15s);
    EXPECT_LE (platform::fileWaitLimit, 60s);
    EXPECT_EQ (platform::FileWaits().limit(), platform::fileWaitLimit);

    SynchronizationThread synchronization;
    FirmwareUpdateThread update;
    EXPECT_EQ (synchronization.fileWaitLimit(), platform::fileWaitLimit);
    EXPECT_EQ (update.fileWaitLimit(), platform::fileWaitLimit);
    update.setFileWaitLimit (2s);
    EXPECT_EQ (update.fileWaitLimit(), 2s);
}
