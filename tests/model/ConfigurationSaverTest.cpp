// The saver that keeps configuration.json up to date while the program runs: what it writes,
// when, and that no older text ever lands over a newer one.

#include "model/ConfigurationSaver.h"
#include "tests/model/ModelTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

// Sets what the saver's writer does between taking a text and taking the file lock.
class ConfigurationSaverTestAccess
{
public:
    static void setWriterPause (ConfigurationSaver& saver, std::function<void()> pause)
    {
        const std::lock_guard<std::mutex> lock (saver.stateMutex);
        saver.writerPause = std::move (pause);
    }
};

namespace
{
// Holds the saver's writer each time it has taken a text, before it takes the file lock,
// until the test lets it through: there a save made meanwhile overtakes it.
class WriterGate
{
public:
    void pause()
    {
        std::unique_lock<std::mutex> lock (mutex);
        const int number = ++arrived;
        changed.notify_all();
        changed.wait (lock, [&] { return open || passed >= number; });
    }

    // True once the writer has come `count` times in all.
    bool waitForWriter (int count)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, 60s, [&] { return arrived >= count; });
    }

    // How often the writer has come so far.
    int arrivals()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return arrived;
    }

    // Lets the first `count` comings through.
    void letThrough (int count)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        passed = count;
        changed.notify_all();
    }

    void openForGood()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int passed = 0;
    bool open = false;
};

// The gate on a saver's writer. Declared after the saver, so that it opens before the saver
// waits for its writer, whatever a test left held.
struct HeldWriter
{
    explicit HeldWriter (ConfigurationSaver& saver)
    {
        ConfigurationSaverTestAccess::setWriterPause (saver, [held = gate] { held->pause(); });
    }
    ~HeldWriter() { gate->openForGood(); }
    HeldWriter (const HeldWriter&) = delete;
    HeldWriter& operator= (const HeldWriter&) = delete;

    const std::shared_ptr<WriterGate> gate = std::make_shared<WriterGate>();
};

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

    // A file as an earlier run wrote it, with both identities: load makes nothing up.
    std::shared_ptr<Configuration> loadWithFile()
    {
        fs::create_directories (path.parent_path());
        writeBytes (path, R"({"machineUuid": "0123abcd-4567-89ef-0011-223344556677",)"
                          R"( "userUuid": "fedcba98-7654-3210-ffee-ddccbbaa9988",)"
                          R"( "firstName": "Ada", "lastName": "Lovelace", "email": "ada@example.com"})");
        auto configuration = Configuration::load (path);
        EXPECT_FALSE (configuration->awaitsFirstWrite());
        return configuration;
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
    auto time = Clock::now();
    {
        // The writer has taken a change, not yet the file lock, when a newer one is saved now
        // (as when the program quits right after a change): the older one must not land
        // over it once the writer goes on.
        const HeldWriter held (saver);
        configuration->scenes[2].name = "handed";
        saver.poll (time += 1s);
        saver.poll (time += 1s);
        ASSERT_TRUE (held.gate->waitForWriter (1));
        configuration->scenes[2].name = "saved now";
        saver.saveNow();
        held.gate->letThrough (1);
        ASSERT_TRUE (saver.waitUntilIdle (10s));
        ASSERT_EQ (Configuration::load (path)->scenes[2].name, "saved now");
    }

    // The same at whatever point the writer happens to be.
    const auto seed = std::random_device {}();
    SCOPED_TRACE ("seed " + std::to_string (seed));
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> pause (0, 3000);
    for (int round = 0; round < 100; ++round)
    {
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

TEST_F (Saver, AFailedWriteIsToldOnceAndTriedAgainOnlyAfterTheDelay)
{
    auto configuration = loadWithFile();
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    const auto told = [&] {
        const std::lock_guard<std::mutex> lock (failuresMutex);
        return failures;
    };
    ConfigurationSaver saver (path, configuration, [&] (const std::string& reason) {
        const std::lock_guard<std::mutex> lock (failuresMutex);
        failures.push_back (reason);
    });
    const HeldWriter tries (saver);
    tries.gate->openForGood(); // only counts the writer's tries

    // A folder has taken the file's place: nothing can be written there.
    fs::remove (path);
    fs::create_directory (path);
    const auto start = Clock::now();
    configuration->firstName = "Grace";
    saver.poll (start);
    saver.poll (start + 1s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    ASSERT_EQ (told().size(), 1u);
    EXPECT_NE (told()[0].find (path.string()), std::string::npos) << told()[0];

    // Tried again once the delay from the first look after the failure is over; the same
    // reason is not told twice.
    saver.poll (start + 2s);
    saver.poll (start + 2s + ConfigurationSaver::retryDelay);
    ASSERT_TRUE (saver.waitUntilIdle (10s)); // so every try handed on has been made
    ASSERT_EQ (tries.gate->arrivals(), 2);
    EXPECT_EQ (told().size(), 1u);

    // Now the obstacle goes, so a try made too early would succeed. The clock is the test's:
    // the delay is kept exactly.
    fs::remove (path);
    const auto firstLook = start + 3s + ConfigurationSaver::retryDelay;
    const auto retry = firstLook + ConfigurationSaver::retryDelay;
    for (auto look = firstLook; look < retry; look += 1s)
        saver.poll (look);
    saver.poll (retry - 1ms);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_FALSE (fs::exists (path)) << "tried again before the delay";

    saver.poll (retry);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (Configuration::load (path)->firstName, "Grace") << "not tried again once the delay was over";
    EXPECT_EQ (told().size(), 1u);
}

TEST_F (Saver, AWriteThatSucceedsAfterAFailedOneEndsTheWaitForARetry)
{
    auto configuration = loadWithFile();
    std::atomic<int> failures { 0 };
    ConfigurationSaver saver (path, configuration, [&] (const std::string&) { ++failures; });
    const HeldWriter held (saver);

    // An older text fails on a folder in the file's place, a newer one then succeeds: both
    // were handed on before the first failed, as when changes come quickly.
    fs::remove (path);
    fs::create_directory (path);
    auto time = Clock::now();
    configuration->firstName = "older";
    saver.poll (time += 1s);
    saver.poll (time += 1s);
    ASSERT_TRUE (held.gate->waitForWriter (1));
    configuration->firstName = "newer";
    saver.poll (time += 1s);
    saver.poll (time += 1s);
    held.gate->letThrough (1);
    ASSERT_TRUE (held.gate->waitForWriter (2)); // the older one has failed
    fs::remove (path);
    held.gate->openForGood();
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    ASSERT_EQ (failures, 1);
    ASSERT_EQ (Configuration::load (path)->firstName, "newer");

    // Nothing has failed since: the next change is written as soon as it settles.
    configuration->firstName = "next";
    saver.poll (time += 1s);
    saver.poll (time += 1s);
    ASSERT_TRUE (saver.waitUntilIdle (10s));
    EXPECT_EQ (Configuration::load (path)->firstName, "next") << "waited for a retry after a success";
}

// Another copy of the program, or the user's hand, changed the file while this run had
// nothing new to write: none of this run's saves (a quit, a signal, the display gone, a
// retry) puts its older state over that. What the run did change is written.
TEST_F (Saver, WhatAnotherHandWroteStaysWhenThisRunHasNothingNew)
{
    const std::string outside = R"({"firstName": "Ada", "lastName": "Edited elsewhere", "email": "ada@example.com"})";
    struct Case
    {
        const char* what;
        // What the run does before the file changes from outside: its looks at `time`.
        std::function<void (Configuration&, ConfigurationSaver&, Clock::time_point& time)> before;
        // What it does after, before the save now at its end.
        std::function<void (Configuration&, ConfigurationSaver&, Clock::time_point& time)> after;
        const char* lastName; // in the file at the end: nullptr for the outside change
    };
    const auto looks = [] (ConfigurationSaver& saver, Clock::time_point& time) {
        saver.poll (time += 1s);
        saver.poll (time += 1s);
        saver.waitUntilIdle (10s);
    };
    const auto none = [] (Configuration&, ConfigurationSaver&, Clock::time_point&) {};
    const std::vector<Case> cases = {
        { "idle since the start", none, none, nullptr },
        { "a change undone before it settled",
          [] (Configuration& c, ConfigurationSaver& saver, Clock::time_point& time) {
              c.lastName = "Hopper";
              saver.poll (time += 1s);
              c.lastName = "Lovelace";
          },
          none, nullptr },
        { "a change written before",
          [&] (Configuration& c, ConfigurationSaver& saver, Clock::time_point& time) {
              c.lastName = "Hopper";
              looks (saver, time);
          },
          none, nullptr },
        { "a failed write, tried again once the change was undone",
          [&] (Configuration& c, ConfigurationSaver& saver, Clock::time_point& time) {
              fs::remove (path);
              fs::create_directory (path); // the write fails on it
              c.lastName = "Hopper";
              looks (saver, time);
              c.lastName = "Lovelace";
              fs::remove (path);
          },
          [&] (Configuration&, ConfigurationSaver& saver, Clock::time_point& time) {
              saver.poll (time += 1s);
              time += ConfigurationSaver::retryDelay;
              looks (saver, time);
          },
          nullptr },
        { "a change written, then undone (written too)",
          [&] (Configuration& c, ConfigurationSaver& saver, Clock::time_point& time) {
              c.lastName = "Hopper";
              looks (saver, time);
              c.lastName = "Lovelace";
          },
          none, "Lovelace" },
        { "a change made after", none,
          [] (Configuration& c, ConfigurationSaver&, Clock::time_point&) { c.lastName = "Hopper"; }, "Hopper" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove_all (path.parent_path());
        auto configuration = loadWithFile();
        ConfigurationSaver saver (path, configuration);
        auto time = Clock::now();
        c.before (*configuration, saver, time);
        ASSERT_TRUE (saver.waitUntilIdle (10s));
        writeBytes (path, outside);
        c.after (*configuration, saver, time);
        saver.saveNow();
        ASSERT_TRUE (saver.waitUntilIdle (10s));
        if (c.lastName == nullptr)
            EXPECT_EQ (readBytes (path), outside);
        else
            EXPECT_EQ (Configuration::load (path)->lastName, c.lastName);
    }
}

// A start that could not write what it starts with (new identities, a file kept aside)
// leaves that to the run: its first look, or a save now, writes it though nothing changed.
TEST_F (Saver, WhatAStartCouldNotWriteIsWrittenFirst)
{
    for (const bool byLook : { true, false })
    {
        SCOPED_TRACE (byLook ? "the first look" : "a save now");
        fs::remove_all (path.parent_path());
        StartingConfiguration start;
        {
            const testing_support::ScopedFileSizeLimit nearlyFull (64);
            start = loadStartingConfiguration (path);
        }
        ASSERT_TRUE (start.configuration->awaitsFirstWrite());
        ASSERT_FALSE (fs::exists (path));
        {
            ConfigurationSaver saver (path, start.configuration);
            if (byLook)
            {
                saver.poll();
                ASSERT_TRUE (saver.waitUntilIdle (10s));
            }
            else
            {
                saver.saveNow();
            }
            ASSERT_TRUE (fs::exists (path));
        }
        EXPECT_EQ (Configuration::load (path)->machineUuid, start.configuration->machineUuid);
    }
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
    struct Case
    {
        const char* what;
        std::function<void()> make;
        std::function<std::shared_ptr<Configuration>()> load;
        std::function<std::string()> state; // of what is at the path
    };
    const auto typeOf = [this] {
        struct stat info {};
        return ::lstat (path.c_str(), &info) == 0 && S_ISFIFO (info.st_mode) ? std::string ("a named pipe") : std::string ("another thing");
    };
    // 42 KB that do not parse, whose copy cannot be written on a disk with 4 KB left: a file
    // that the saver itself could replace.
    const std::string unusable = "{\"lastName\": \"" + std::string (42 * 1024, 'x') + "\",}";
    const std::vector<Case> cases = {
        { "a named pipe", [&] { ASSERT_EQ (::mkfifo (path.c_str(), 0600), 0); }, [&] { return Configuration::load (path); }, typeOf },
        { "a file whose copy could not be made", [&] { writeBytes (path, unusable); },
          [&] {
              const testing_support::ScopedFileSizeLimit nearlyFull (4096);
              return Configuration::load (path);
          },
          [&] { return readBytes (path); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        fs::remove_all (path.parent_path());
        fs::create_directories (path.parent_path());
        c.make();
        const auto before = c.state();
        auto configuration = c.load();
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
        EXPECT_EQ (c.state(), before);
    }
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
