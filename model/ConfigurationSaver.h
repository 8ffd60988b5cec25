#pragma once

#include "model/Configuration.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Keeps configuration.json up to date while the program runs, so that a crash, a kill or a
// power cut loses no more than a few seconds of work. The configuration's fields are edited
// without a lock on one thread (the message thread); that thread calls poll() regularly,
// which builds the text save would write and, once it differs from the file's and has
// stopped changing, hands it to a writer thread of its own: the editing thread never waits
// for the disk. saveNow() writes at once on the calling thread (registration, quit, the
// display going away). Every write is made exactly as Configuration::save makes it, and
// none ever puts an older text over a newer one. Only a text that differs from what this
// run loaded or last wrote is written: another copy of the program, or the user's hand,
// may have changed the file meanwhile, and a run that changed nothing has nothing to add.
class ConfigurationSaver
{
public:
    using Clock = std::chrono::steady_clock;

    // A change is written once a look finds it unchanged since the previous look, or after
    // this long when it keeps changing.
    static constexpr Clock::duration longestDelay = std::chrono::seconds (5);
    // After a failed write, the next automatic attempt waits this long.
    static constexpr Clock::duration retryDelay = std::chrono::seconds (10);

    // The configuration as it was loaded from the path: only later changes are written,
    // and, first of all, a configuration that awaits its first write. `onFailure` (may be
    // empty) hears of a failed write in the background, with its reason, on the writer's
    // thread: of the first since the start or since a write that succeeded, unless saveNow
    // failed meanwhile (its caller tells that one). A failure that lasts is told once, not
    // at every attempt.
    ConfigurationSaver (std::filesystem::path path, std::shared_ptr<Configuration> configuration,
                        std::function<void (const std::string&)> onFailure = {});

    // Lets the writer finish what it was given, then stops it.
    ~ConfigurationSaver();

    ConfigurationSaver (const ConfigurationSaver&) = delete;
    ConfigurationSaver& operator= (const ConfigurationSaver&) = delete;

    // Looks for changes. Call it regularly on the thread that edits the configuration.
    void poll (Clock::time_point now = Clock::now());

    // Writes the configuration as it is now, on this thread (the one that edits it), after
    // any write in progress, unless the file holds it already as far as this run knows; a
    // change waiting for the writer is superseded. Throws as Configuration::save does.
    void saveNow();

    // True once nothing waits for the writer and no write is in progress, within the time.
    bool waitUntilIdle (std::chrono::milliseconds timeout);

private:
    struct Text
    {
        std::uint64_t number = 0; // in the order the texts were made
        std::string bytes;
    };

    std::string currentText() const;
    void writerLoop();
    void write (const Text& text, bool inBackground);

    const std::filesystem::path path;
    const std::shared_ptr<Configuration> configuration;
    const std::function<void (const std::string&)> onFailure;

    // The editing thread's own view.
    std::optional<std::string> handedText; // the text last handed out for writing; none yet when a first write is due
    std::string seenText;                  // the text at the previous look
    std::optional<Clock::time_point> changedSince;

    // Shared with the writer.
    std::mutex stateMutex;
    std::condition_variable wake;
    std::optional<Text> waiting;
    std::uint64_t lastNumber = 0;
    std::uint64_t writtenNumber = 0; // the newest text in the file
    bool writing = false;
    bool failed = false;
    std::optional<Clock::time_point> retryAt; // set by the first look after a failure
    bool failureTold = false;                 // since the last write that succeeded
    bool stopping = false;

    std::mutex fileMutex; // held through each write: one writer at a time
    std::optional<std::string> fileText; // what this run loaded or last wrote; under fileMutex
    std::function<void()> writerPause;   // tests: where the writer has taken a text, not the file lock
    std::thread writer;

    friend class ConfigurationSaverTestAccess;
};
