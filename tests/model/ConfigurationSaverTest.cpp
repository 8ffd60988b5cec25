// The saver that keeps configuration.json up to date while the program runs: what it writes,
// when, and that no older text ever lands over a newer one.

#include "model/ConfigurationSaver.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace model_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ConfigurationSaver::Clock;

namespace
{
class Saver : public ::testing::Test
{
protected:
    testing_support::TemporaryFolder folder;
    fs::path path = folder.path() / "Kolvex" / "configuration.json";

    // What Configuration::save writes for the configuration as it is now.
    std::string savedText (const std::shared_ptr<Configuration>& configuration)
    {
        const auto elsewhere = folder.path() / "reference.json";
        EXPECT_TRUE (Configuration::save (elsewhere, configuration));
        return readBytes (elsewhere);
    }

    std::shared_ptr<Configuration> loadWithFile()
    {
        fs::create_directories (path.parent_path());
        writeBytes (path, R"({"firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"})");
        return Configuration::load (path);
    }
};

// The reasons of the failures a saver tells, from its writer's thread.
class ToldFailures
{
public:
    std::function<void (const std::string&)> listener()
    {
        return [this] (const std::string& reason) {
            const std::lock_guard<std::mutex> lock (mutex);
            reasons.push_back (reason);
        };
    }

    std::vector<std::string> all()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return reasons;
    }

private:
    std::mutex mutex;
    std::vector<std::string> reasons;
};

std::string changeTime (const fs::path& path)
{
    struct stat info {};
    if (::stat (path.c_str(), &info) != 0)
        return "missing";
    return std::to_string (info.st_ino) + "/" + std::to_string (info.st_mtim.tv_sec) + "." + std::to_string (info.st_mtim.tv_nsec);
}
} // namespace

TEST_F (Saver, WithoutAChangeNothingIsWritten)
{
    auto configuration = loadWithFile();
    const auto before = readBytes (path);
    const auto stamp = changeTime (path);
    {
        ConfigurationSaver saver (path, configuration);
        const auto start = Clock::now();
        for (int i = 0; i < 10; ++i)
            saver.poll (start + i * 1s);
        ASSERT_TRUE (saver.waitUntilIdle (10s));
    }
    EXPECT_EQ (readBytes (path), before) << "the file as the user wrote it stays";
    EXPECT_EQ (changeTime (path), stamp);
}

TEST_F (Saver, AChangeIsWrittenAsSaveWritesItOnceItHasSettled)
{
    auto configuration = loadWithFile();
    const auto before = readBytes (path);
    ConfigurationSaver saver (path, configuration);
    const auto start = Clock::now();

    configuration->scenes[1].channelPad2 = Channel();
    configuration->scenes[1].channelPad2->filePath = "/samples/kick.wav";
    saver.poll (start); // seen, not yet settled
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (readBytes (path), before);

    saver.poll (start + 1s); // the same as at the previous look
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (readBytes (path), savedText (configuration));

    // The next change likewise; a look that finds the file's text hands nothing on.
    const auto stamp = changeTime (path);
    saver.poll (start + 2s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (changeTime (path), stamp);
    configuration->currentScene = 7;
    saver.poll (start + 3s);
    saver.poll (start + 4s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (Configuration::load (path)->currentScene, 7);
}

TEST_F (Saver, AChangeThatGoesOnIsWrittenAfterTheLongestDelay)
{
    auto configuration = loadWithFile();
    const auto before = readBytes (path);
    ConfigurationSaver saver (path, configuration);
    const auto start = Clock::now();

    // A slider dragged for a long time: every look finds another value.
    int look = 0;
    for (; start + look * 1s - start < ConfigurationSaver::longestDelay; ++look)
    {
        configuration->scenes[0].name = "value " + std::to_string (look);
        saver.poll (start + look * 1s);
        ASSERT_TRUE (saver.waitUntilIdle (10s));
        EXPECT_EQ (readBytes (path), before) << "written at look " << look;
    }
    configuration->scenes[0].name = "value " + std::to_string (look);
    saver.poll (start + look * 1s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (Configuration::load (path)->scenes[0].name, "value " + std::to_string (look));
}

TEST_F (Saver, ASaveNowAfterAChangeInFlightIsTheOneThatStays)
{
    auto configuration = loadWithFile();
    ConfigurationSaver saver (path, configuration);
    const auto seed = std::random_device {}();
    SCOPED_TRACE ("seed " + std::to_string (seed));
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> pause (0, 3000);

    auto time = Clock::now();
    for (int round = 0; round < 100; ++round)
    {
        // A change handed to the writer, then at once a newer one saved now (as when the
        // program quits right after a change): the newer one is what the file holds.
        configuration->scenes[2].name = "handed " + std::to_string (round);
        saver.poll (time += 1s);
        saver.poll (time += 1s);
        std::this_thread::sleep_for (std::chrono::microseconds (pause (random)));
        configuration->scenes[2].name = "saved now " + std::to_string (round);
        saver.saveNow();
        ASSERT_TRUE (saver.waitUntilIdle (10s));
        ASSERT_EQ (Configuration::load (path)->scenes[2].name, "saved now " + std::to_string (round));
    }
}

TEST_F (Saver, AFailedWriteIsToldOnceAndTriedAgainLater)
{
    auto configuration = loadWithFile();
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    ConfigurationSaver saver (path, configuration, [&] (const std::string& reason) {
        const std::lock_guard<std::mutex> lock (failuresMutex);
        failures.push_back (reason);
    });

    // A folder has taken the file's place: nothing can be written there.
    fs::remove (path);
    fs::create_directory (path);
    const auto start = Clock::now();
    configuration->firstName = "Grace";
    saver.poll (start);
    saver.poll (start + 1s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    for (int i = 2; i < 8; ++i)
        saver.poll (start + i * 1s); // too soon to try again
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    {
        const std::lock_guard<std::mutex> lock (failuresMutex);
        ASSERT_EQ (failures.size(), 1u);
        EXPECT_NE (failures[0].find (path.string()), std::string::npos) << failures[0];
    }

    fs::remove (path);
    const auto later = start + 2s + ConfigurationSaver::retryDelay; // the first look after the failure was at 2 s
    saver.poll (later);
    saver.poll (later + 1s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (Configuration::load (path)->firstName, "Grace");
    const std::lock_guard<std::mutex> lock (failuresMutex);
    EXPECT_EQ (failures.size(), 1u);
}

TEST_F (Saver, AFailureThatLastsIsToldOnceUntilAWriteSucceeds)
{
    // The window shows what is told: the first failure in the background after the start or
    // after a write that succeeded, not every attempt that fails again (for another reason
    // too), nor one after saveNow failed, whose caller tells that one.
    auto configuration = loadWithFile();
    ToldFailures failures;
    ConfigurationSaver saver (path, configuration, failures.listener());
    const auto told = [&failures] { return failures.all().size(); };
    auto now = Clock::now();
    // A change reaches the writer at the second look; after a failure, the look that comes
    // the retry delay after the first one tries again.
    const auto written = [&] {
        saver.poll (now);
        now += 1s;
        saver.poll (now);
        now += 1s;
        return saver.waitUntilIdle (10s);
    };
    const auto triedAgain = [&] {
        saver.poll (now);
        now += ConfigurationSaver::retryDelay;
        saver.poll (now);
        now += 1s;
        return saver.waitUntilIdle (10s);
    };
    const auto folderAtThePath = [&] {
        fs::remove_all (path);
        fs::create_directory (path);
    };
    const auto fileForTheFolder = [&] {
        fs::remove_all (path.parent_path());
        writeBytes (path.parent_path(), "not a folder");
    };
    const auto clear = [&] {
        fs::remove_all (path.parent_path());
        fs::create_directories (path.parent_path());
    };

    folderAtThePath();
    configuration->firstName = "Grace";
    ASSERT_TRUE (written());
    EXPECT_EQ (told(), 1u);
    fileForTheFolder();
    ASSERT_TRUE (triedAgain());
    EXPECT_EQ (told(), 1u) << "an attempt that failed again, for another reason";
    clear();
    ASSERT_TRUE (triedAgain());
    EXPECT_EQ (Configuration::load (path)->firstName, "Grace");
    EXPECT_EQ (told(), 1u) << "a success";

    folderAtThePath();
    configuration->firstName = "Hopper";
    ASSERT_TRUE (written());
    EXPECT_EQ (told(), 2u) << "the first failure after a success";
    clear();
    ASSERT_TRUE (triedAgain());
    EXPECT_EQ (Configuration::load (path)->firstName, "Hopper");

    folderAtThePath();
    configuration->firstName = "Lovelace";
    EXPECT_THROW (saver.saveNow(), std::exception);
    configuration->firstName = "Ada";
    ASSERT_TRUE (written());
    EXPECT_EQ (told(), 2u) << "a failure after saveNow's";
}

TEST_F (Saver, AConfigurationThatLeavesItsFileUntouchedIsNeverWritten)
{
    fs::create_directories (path.parent_path());
    ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0);
    auto configuration = Configuration::load (path);
    ASSERT_TRUE (configuration->leavesFileUntouched());
    {
        std::atomic<int> failures { 0 };
        ConfigurationSaver saver (path, configuration, [&] (const std::string&) { ++failures; });
        configuration->firstName = "Grace";
        const auto start = Clock::now();
        saver.poll (start);
        saver.poll (start + 1s);
        ASSERT_TRUE (saver.waitUntilIdle (10s));
        EXPECT_EQ (failures, 1);
        EXPECT_THROW (saver.saveNow(), fs::filesystem_error);
    }
    struct stat info {};
    ASSERT_EQ (::lstat (path.c_str(), &info), 0);
    EXPECT_TRUE (S_ISFIFO (info.st_mode));
}

TEST_F (Saver, WhatWasHandedOnIsWrittenBeforeTheSaverGoes)
{
    auto configuration = loadWithFile();
    {
        ConfigurationSaver saver (path, configuration);
        configuration->lastName = "Hopper";
        const auto start = Clock::now();
        saver.poll (start);
        saver.poll (start + 1s);
    }
    EXPECT_EQ (Configuration::load (path)->lastName, "Hopper");
}
