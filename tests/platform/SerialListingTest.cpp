#include "platform/SerialBackend.h"
#include "tests/support/ChildRun.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// What opening each name would find: its ports/ entry when there is one (even a broken
// link), else its device path; listed when a look-up of that path succeeds.
std::vector<std::string> lookUpEachPort (const fs::path& ports, const fs::path& devices)
{
    std::vector<std::string> names;
    for (int n = 1; n <= 128; ++n)
    {
        const auto name = "COM" + std::to_string (n);
        struct stat info {};
        auto path = ports / name;
        if (::lstat (path.c_str(), &info) != 0)
            path = devices / (n <= 64 ? "ttyACM" + std::to_string (n - 1) : "ttyUSB" + std::to_string (n - 65));
        if (::stat (path.c_str(), &info) == 0)
            names.push_back (name);
    }
    return names;
}
} // namespace

TEST (SerialListing, ReadsTheFoldersOnceAndFindsWhatALookUpOfEachPathFinds)
{
    testing_support::TemporaryFolder folder;
    const auto ports = folder.path() / "ports";
    const auto devices = folder.path() / "dev";
    fs::create_directories (ports);
    fs::create_directories (devices);
    const auto file = [] (const fs::path& path) { std::ofstream (path) << "x"; };

    // Device entries of every kind, and names that only look like port devices.
    for (const char* name : { "ttyACM0", "ttyACM9", "ttyACM63", "ttyUSB0", "ttyUSB63", "ttyACM00", "ttyACM01",
                              "ttyACM64", "ttyUSB64", "ttyUSB100", "ttyACM", "ttyUSB-1", "ttyUSB2x", "ttyacm3",
                              "xttyACM4", "ttyS0", "ttyACM10" })
        file (devices / name);
    fs::create_directory (devices / "ttyACM20");
    ASSERT_EQ (::mkfifo ((devices / "ttyUSB7").c_str(), 0600), 0);
    fs::create_symlink ("/dev/null", devices / "ttyUSB8");
    fs::create_symlink (devices / "ttyACM0", devices / "ttyACM30");
    fs::create_symlink (devices / "gone", devices / "ttyACM31");
    fs::create_symlink (devices / "ttyACM33", devices / "ttyACM32");
    fs::create_symlink (devices / "ttyACM32", devices / "ttyACM33");

    // ports/ entries: links that exist, broken ones (which hide the device of their name),
    // plain files and folders, and names that are no port names.
    fs::create_symlink ("/dev/null", ports / "COM3");
    fs::create_symlink (ports / "missing", ports / "COM1");  // hides ttyACM0
    fs::create_symlink (ports / "missing", ports / "COM70"); // hides nothing
    fs::create_symlink (devices / "ttyS0", ports / "COM65"); // in place of ttyUSB0
    file (ports / "COM12");
    fs::create_directory (ports / "COM128");
    for (const char* name : { "COM0", "COM129", "COM05", "com4", "COM6x" })
        fs::create_symlink ("/dev/null", ports / name);

    const std::vector<std::string> expected { "COM3",  "COM10", "COM11", "COM12", "COM21", "COM31",
                                              "COM64", "COM65", "COM72", "COM73", "COM128" };
    EXPECT_EQ (lookUpEachPort (ports, devices), expected);
    EXPECT_EQ (platform::existingSerialPortsIn (ports, devices), expected);

    // Without a device folder (or ports folder) only the other one counts.
    EXPECT_EQ (platform::existingSerialPortsIn (ports, folder.path() / "none"),
               lookUpEachPort (ports, folder.path() / "none"));
    EXPECT_EQ (platform::existingSerialPortsIn (folder.path() / "none", devices),
               lookUpEachPort (folder.path() / "none", devices));

    // The first numbers past each range name no port, nor a place beyond the last.
    const auto beyond = folder.path() / "beyond";
    fs::create_directories (beyond);
    file (beyond / "ttyACM64");
    file (beyond / "ttyUSB64");
    EXPECT_EQ (platform::existingSerialPortsIn (folder.path() / "none", beyond), std::vector<std::string>());
}

// The listing with the automatic mapping on, as outside the tests (the suites' mains turn
// it off with KOLVEX_PORTS_FOLDER_ONLY=1): the machine's own devices are listed, not opened.
// In a child with a /dev of its own that holds a port device, so that the machine's devices
// (most have none) do not decide whether the mapping shows.
TEST (SerialListing, TheMachinesOwnDevicesAreListedAsTheirPathsAreFound)
{
    testing_support::ScopedDataFolder data;
    std::ofstream (data.root() / "device") << "x";
    fs::create_symlink (data.root() / "device", data.portsFolder() / "COM2");

    testing_support::ChildOptions options;
    options.smallDisk = "/dev";
    const auto run = testing_support::runInChild (options, [&data] {
        const auto names = [] (const std::vector<std::string>& ports) {
            std::string text;
            for (const auto& port : ports)
                text += (text.empty() ? "" : " ") + port;
            return text;
        };
        std::ofstream ("/dev/ttyACM4") << "x";
        auto seen = names (platform::existingSerialPorts()) + " | ";
        ::unsetenv (platform::portsFolderOnlyVariable);
        return seen + names (platform::existingSerialPorts()) + " | " + names (lookUpEachPort (data.portsFolder(), "/dev"));
    });
    if (run.setUpFailed)
        GTEST_SKIP() << run.output;
    ASSERT_TRUE (run.ran) << run.output;
    // The mapping off, on, and what a look-up of each path finds.
    EXPECT_EQ (run.output, "COM2 | COM2 COM5 | COM2 COM5");
}
