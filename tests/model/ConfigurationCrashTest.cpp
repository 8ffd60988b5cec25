// A process killed while it saves must leave a complete configuration behind, and one
// that cannot write a file whole must not leave half of one.

#include "model/Configuration.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace model_testing;
namespace fs = std::filesystem;

namespace
{
// Generation n of a configuration. Generations differ in size (folder count, channels), so
// that a file cut short or mixed from two generations cannot pass for a complete one.
std::shared_ptr<Configuration> generation (int n)
{
    auto configuration = std::make_shared<Configuration>();
    configuration->machineUuid = "machine";
    configuration->userUuid = "user";
    configuration->firstName = "generation " + std::to_string (n);
    configuration->releaseChannel = "STABLE";
    configuration->currentScene = 1 + n % 20;
    for (int i = 0; i < 20 + (n % 7) * 40; ++i)
        configuration->directories.push_back ("/home/someone/Samples/folder " + std::to_string (n) + "-" + std::to_string (i));
    for (size_t s = 0; s < configuration->scenes.size(); ++s)
    {
        auto& scene = configuration->scenes[s];
        scene.name = "scene " + std::to_string (s) + " of " + std::to_string (n);
        if ((s + static_cast<size_t> (n)) % 3 == 0)
            continue;
        for (auto* channel : { &scene.channelPad1, &scene.channelPad2, &scene.channelSensor })
        {
            *channel = Channel();
            (*channel)->filePath = "/home/someone/Samples/" + std::to_string (n) + "/" + std::to_string (s) + ".wav";
            (*channel)->name = "track " + std::to_string (s);
            (*channel)->volume = static_cast<float> (n % 200) + 0.25f;
            (*channel)->threshold = n;
        }
    }
    return configuration;
}

int generationOf (const Configuration& configuration)
{
    const std::string prefix = "generation ";
    if (configuration.firstName.rfind (prefix, 0) != 0)
        return -1;
    return std::stoi (configuration.firstName.substr (prefix.size()));
}

[[noreturn]] void saveForever (const fs::path& path, int first)
{
    try
    {
        for (int n = first;; ++n)
            Configuration::save (path, generation (n));
    }
    catch (...)
    {
    }
    _exit (1);
}
} // namespace

TEST (ConfigurationCrash, KilledWhileSavingLeavesACompleteFile)
{
    testing_support::TemporaryFolder folder;
    const auto path = folder.path() / "configuration.json";
    ASSERT_TRUE (Configuration::save (path, generation (0)));

    const auto seed = std::random_device {}();
    SCOPED_TRACE ("seed " + std::to_string (seed));
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> delayMicroseconds (0, 30000);

    int first = 1;
    for (int kill = 0; kill < 40; ++kill)
    {
        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
            saveForever (path, first);

        std::this_thread::sleep_for (std::chrono::microseconds (delayMicroseconds (random)));
        ASSERT_EQ (::kill (child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ (waitpid (child, &status, 0), child);
        ASSERT_TRUE (WIFSIGNALED (status)) << "the saving process ended on its own";

        const auto loaded = Configuration::load (path);
        const int n = generationOf (*loaded);
        ASSERT_GE (n, 0) << "after kill " << kill << " the file does not hold a saved configuration:\n"
                         << readBytes (path).substr (0, 400);
        expectSameConfiguration (*loaded, *generation (n));
        ASSERT_FALSE (fs::exists (folder.path() / "configuration.json.unreadable"));
        if (HasFailure())
            return;
        first += 1000;
    }

    // Each kill may have left a temporary file, a full copy of the user's data. Once they
    // are older than any save could take, the next save that succeeds removes them.
    std::vector<fs::path> leftOver;
    for (const auto& entry : fs::directory_iterator (folder.path()))
        if (entry.path().filename().string().rfind ("configuration.json.tmp-", 0) == 0)
            leftOver.push_back (entry.path());
    std::cout << leftOver.size() << " temporary files were left by 40 kills\n";
    for (const auto& file : leftOver)
        fs::last_write_time (file, fs::file_time_type::clock::now() - std::chrono::minutes (2));

    ASSERT_TRUE (Configuration::save (path, generation (first)));
    std::vector<std::string> remaining;
    for (const auto& entry : fs::directory_iterator (folder.path()))
        remaining.push_back (entry.path().filename().string());
    EXPECT_EQ (remaining, std::vector<std::string> { "configuration.json" });
}

TEST (ConfigurationCrash, AKeptCopyThatCannotBeWrittenWholeLeavesTheOneKeptBefore)
{
    testing_support::TemporaryFolder folder;
    const auto path = folder.path() / "configuration.json";
    auto kept = path;
    kept += ".unreadable";

    const std::string first = R"({"currentScene": "one"})";
    writeBytes (path, first);
    const auto start = loadStartingConfiguration (path);
    ASSERT_TRUE (start.loadError.has_value());
    EXPECT_NE (start.loadError->find ("currentScene"), std::string::npos) << *start.loadError;
    EXPECT_EQ (start.configuration->releaseChannel, "STABLE");
    EXPECT_EQ (start.configuration->machineUuid.size(), 36u);
    ASSERT_EQ (start.keptAs, kept);
    EXPECT_EQ (readBytes (kept), first);

    // The next unusable file is kept by a process that may write no more than 4 KiB to a
    // file, as on a disk that fills up half-way through the copy.
    const std::string second = R"({"currentScene": "two", "firstName": ")" + std::string (64 * 1024, 'x') + "\"}";
    writeBytes (path, second);
    const pid_t child = fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        ::signal (SIGXFSZ, SIG_IGN);
        const rlimit limit { 4096, 4096 };
        ::setrlimit (RLIMIT_FSIZE, &limit);
        const auto again = loadStartingConfiguration (path);
        _exit (again.loadError.has_value() && again.keptAs.empty() && ! again.keepError.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "the copy was not reported as failed";
    const auto keptNow = readBytes (kept);
    EXPECT_TRUE (keptNow == first) << "the copy kept before became " << keptNow.size() << " bytes of the next file";
    EXPECT_EQ (readBytes (path), second);
    // Nor is the part of the new copy that was written left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (folder.path()))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, (std::vector<std::string> { "configuration.json", "configuration.json.unreadable" }));
}
