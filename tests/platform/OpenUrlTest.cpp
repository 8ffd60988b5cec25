#include "platform/BrokenPipe.h"
#include "platform/OpenUrl.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::linesOf;
using testing_support::linesStartingWith;
using testing_support::waitFor;

namespace
{
// A browser opener that takes its time, as one that runs the browser in the foreground
// does: it logs its process id, its arguments and what its descriptors lead to, and goes on
// only once the gate exists (or after 30 s), then says that it is done.
void writeSlowOpener (const std::filesystem::path& folder, const std::filesystem::path& log,
                      const std::filesystem::path& gate)
{
    const auto script = folder / "xdg-open";
    std::ofstream (script) << "#!/bin/sh\n"
                           << "log='" << log.string() << "'\n"
                           << "{\n"
                           << "  echo \"pid $$\"\n"
                           << "  echo \"count $#\"\n"
                           << "  for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done\n"
                           << "  for f in /proc/$$/fd/*; do printf 'fd %s\\n' \"$(readlink \"$f\")\"; done\n"
                           << "  grep '^SigIgn:' /proc/$$/status\n"
                           << "} >> \"$log\"\n"
                           << "i=0\n"
                           << "while [ ! -e '" << gate.string() << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done\n"
                           << "echo done >> \"$log\"\n";
    std::filesystem::permissions (script, std::filesystem::perms::owner_all);
}
} // namespace

TEST (OpenUrl, ReturnsAtOnceHandsOverTheAddressAloneAndLeavesNoZombie)
{
    testing_support::TemporaryFolder folder;
    const auto log = folder.path() / "opener.log";
    const auto gate = folder.path() / "gate";
    writeSlowOpener (folder.path(), log, gate);
    testing_support::ScopedEnvironment path ("PATH", folder.path().string() + ":/usr/bin:/bin");

    // A descriptor of ours that is not close-on-exec, as the framework leaves some.
    const auto marker = folder.path() / "inherited-marker";
    std::ofstream (marker) << "x";
    const int descriptor = ::open (marker.c_str(), O_RDONLY);
    ASSERT_GE (descriptor, 0);

    // As in the program, which ignores SIGPIPE from start-up.
    platform::ignoreBrokenPipes();

    // Anything a shell would act on stays text.
    const std::string address = "https://shop.example/a b?x=1&y=$(touch pwned);`id`|cat 'q\"";
    platform::openUrl (address);
    ::close (descriptor);

    // The opener goes on only once the gate is there, which it is not yet: a call that
    // waited for it would have come back only after its 30 s, with the opener done.
    EXPECT_TRUE (linesStartingWith (linesOf (log), "done").empty()) << "the call waited for the opener";
    std::ofstream (gate) << "open";

    ASSERT_TRUE (waitFor ([&] { return ! linesStartingWith (linesOf (log), "count ").empty(); }, 10s));
    // The descriptor listing comes with the same write as the count: wait for the end.
    ASSERT_TRUE (waitFor ([&] { return ! linesStartingWith (linesOf (log), "done").empty(); }, 20s));
    const auto logged = linesOf (log);
    EXPECT_EQ (linesStartingWith (logged, "count "), std::vector<std::string> { "1" });
    EXPECT_EQ (linesStartingWith (logged, "arg "), std::vector<std::string> { address });
    EXPECT_FALSE (std::filesystem::exists (folder.path() / "pwned"));
    // SIGPIPE (signal 13, bit 12 of the mask) has its usual disposition in the opener.
    const auto ignored = linesStartingWith (logged, "SigIgn:");
    ASSERT_EQ (ignored.size(), 1u);
    EXPECT_EQ (std::stoull (ignored[0], nullptr, 16) & (1ull << 12), 0u) << ignored[0];
    for (const auto& target : linesStartingWith (logged, "fd "))
        EXPECT_EQ (target.find ("inherited-marker"), std::string::npos) << target;

    const int pid = std::stoi (linesStartingWith (logged, "pid ").at (0));
    EXPECT_TRUE (waitFor ([pid] { return testing_support::processGone (pid); }, 10s)) << "process " << pid << " left as a zombie";
}
