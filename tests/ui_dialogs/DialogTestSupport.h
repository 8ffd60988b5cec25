#pragma once

#include "tests/operations/OperationsTestSupport.h"
#include "tests/support/WindowTestSupport.h"

#include "device/BackgroundThread.h"
#include "ui/DeviceOperationDialog.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fstream>

namespace dialog_testing
{
using namespace operations_testing;
using testing_support::pumpMessages;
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

// With a transfer dialog's run started, an action waits for the transfers to end (quitting
// does so), and a second one asks to wait as well: the first runs once, on the tick that
// shows the end of the run (the given status), and not before; the second never.
template <typename Dialog>
void expectWaitingActionRunsWhenTheRunEnds (Dialog& dialog, const std::string& finalStatus)
{
    int calls = 0;
    callWhenNoTransferRuns ([&calls] { ++calls; });
    callWhenNoTransferRuns ([&calls] { calls += 100; });
    EXPECT_EQ (calls, 0);
    ASSERT_TRUE (waitFor ([&] {
        dialog.timerCallback();
        const bool ended = text (dialog.getStatusLabel()) == finalStatus;
        if (! ended)
        {
            EXPECT_EQ (calls, 0) << text (dialog.getStatusLabel());
        }
        return ended;
    }, 60s));
    EXPECT_EQ (calls, 1);

    // Nothing runs now: an action goes on at once.
    callWhenNoTransferRuns ([&calls] { calls += 10; });
    EXPECT_EQ (calls, 11);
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
