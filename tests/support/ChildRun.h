#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support
{
// How a test body runs in a child process of its own.
struct ChildOptions
{
    // As the user "nobody" when this process is root; as this user otherwise.
    bool unprivileged = false;
    // A tmpfs of `smallDiskBytes` mounted on this folder in the child's own mount namespace
    // (a nearly full disk without touching the machine's); owned by the user the body runs as.
    std::optional<std::filesystem::path> smallDisk;
    size_t smallDiskBytes = 64 * 1024;
    // Killed after this long: a body that hangs fails instead of hanging the suite.
    std::chrono::milliseconds deadline = std::chrono::seconds (60);
};

struct ChildRun
{
    bool ran = false;    // the body ran to its end
    std::string output;  // what the body returned, or why it did not run or end
    bool timedOut = false;
    // The namespace, the mount or the change of user failed for an ordinary user, who may
    // not be allowed them: skip, not fail. Root always is: there the run fails (ran stays
    // false), so that CI, which runs as root, never counts a test that did not run.
    bool setUpFailed = false;
};

// Runs `body` in a forked child as the options say and gives back its text.
ChildRun runInChild (const ChildOptions& options, const std::function<std::string()>& body);
} // namespace testing_support
