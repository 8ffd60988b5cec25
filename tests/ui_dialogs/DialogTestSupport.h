#pragma once

#include "tests/operations/OperationsTestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include "device/BackgroundThread.h"
#include "ui/DeviceOperationDialog.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dialog_testing
{
using namespace operations_testing;
using testing_support::pumpMessages;
using testing_support::pumpPostedMessages;
using testing_support::pumpUntil;
using testing_support::topLevelWindows;

inline std::string text (const juce::Label& label)
{
    return label.getText().toStdString();
}

// Ticks a dialog's timer callback every 20 ms until its status label reads the given text.
template <typename Dialog>
bool tickUntilStatus (Dialog& dialog, const std::string& status, std::chrono::milliseconds timeout = 60s)
{
    return waitFor ([&dialog, &status] {
        dialog.timerCallback();
        return text (dialog.getStatusLabel()) == status;
    }, timeout);
}

inline long long millisecondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
}

using testing_support::ScopedWorkingDirectory;

// Quits that wait for a transfer, row by row: the quits asked for, one after the other, while
// a run goes on, and whether it fails.
struct WaitingQuits
{
    std::vector<QuitRequest> requests;
    bool runFails;
    int quitThatRuns; // the index in requests of the one that runs at the end, -1 for none
};

inline const char* describe (QuitRequest request)
{
    return request == QuitRequest::fromTheWindow ? "window" : "system";
}

// For every row, a new dialog started by `start` (for a run that fails or not): its quits wait, none runs before the tick
// that shows the end of the run (its final status), and then the row's one runs, or none:
// a quit from the window is dropped for a failure that the dialog shows. The failure goes
// to the standard error exactly when a quit from the system goes on over it, as "Kolvex:
// the <run> failed: <status>". With the run ended, a new quit runs at once.
template <typename Dialog>
void expectQuitsWaitForTheRun (const std::function<std::unique_ptr<Dialog> (bool runFails)>& start, const std::string& runName,
                               const std::string& succeeded, const std::string& failed)
{
    const WaitingQuits rows[] = {
        { { QuitRequest::fromTheWindow }, false, 0 },
        { { QuitRequest::fromTheSystem }, false, 0 },
        { { QuitRequest::fromTheWindow }, true, -1 },
        { { QuitRequest::fromTheSystem }, true, 0 },
        { { QuitRequest::fromTheWindow, QuitRequest::fromTheWindow }, false, 0 },
        { { QuitRequest::fromTheSystem, QuitRequest::fromTheWindow }, true, 0 },
        { { QuitRequest::fromTheWindow, QuitRequest::fromTheSystem }, true, 1 },
    };
    for (const auto& row : rows)
    {
        std::string trace = row.runFails ? "failing run:" : "run:";
        for (const auto request : row.requests)
            trace += std::string (" ") + describe (request);
        SCOPED_TRACE (trace);

        auto dialog = start (row.runFails);
        const std::string finalStatus = row.runFails ? failed : succeeded;
        std::vector<int> ran;
        for (int i = 0; i < (int) row.requests.size(); ++i)
            quitWhenNoTransferRuns (row.requests[(size_t) i], [&ran, i] { ran.push_back (i); });
        EXPECT_TRUE (ran.empty());

        ::testing::internal::CaptureStderr();
        const bool ended = waitFor ([&] {
            dialog->timerCallback();
            const bool shown = text (dialog->getStatusLabel()) == finalStatus;
            if (! shown)
            {
                EXPECT_TRUE (ran.empty()) << text (dialog->getStatusLabel());
            }
            return shown;
        }, 60s);
        const auto told = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE (ended);
        EXPECT_EQ (ran, row.quitThatRuns < 0 ? std::vector<int> {} : std::vector<int> { row.quitThatRuns });
        const bool goesOnOverAFailure = row.runFails && row.quitThatRuns >= 0;
        EXPECT_EQ (told, goesOnOverAFailure ? "Kolvex: the " + runName + " failed: " + finalStatus + "\n" : "");

        // Nothing runs now: a quit goes on at once, whatever it waited for before.
        quitWhenNoTransferRuns (QuitRequest::fromTheWindow, [&ran] { ran.push_back (10); });
        EXPECT_EQ (ran.back(), 10);
    }
}

inline void writeBytes (const std::filesystem::path& path, size_t size)
{
    std::ofstream out (path, std::ios::binary);
    for (size_t i = 0; i < size; ++i)
        out.put ((char) (i * 7));
}

// Whether a monitor that was paused has been resumed: a device removed meanwhile is
// noticed within about a second of passes.
inline bool noticesRemoval (BackgroundThread& monitor, devicesim::Simulator& device)
{
    device.unplug();
    return waitFor ([&monitor] { return ! monitor.isConnected(); }, 10s);
}

inline bool sameVersion (const std::optional<FirmwareInfo>& info, uint16_t major, uint16_t minor)
{
    return info.has_value() && info->versionMajor == major && info->versionMinor == minor;
}
} // namespace dialog_testing
