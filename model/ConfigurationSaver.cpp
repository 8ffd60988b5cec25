#include "model/ConfigurationSaver.h"

#include "model/ConfigurationText.h"

ConfigurationSaver::ConfigurationSaver (std::filesystem::path filePath, std::shared_ptr<Configuration> saved,
                                        std::function<void (const std::string&)> failureAction)
    : path (std::move (filePath)), configuration (std::move (saved)), onFailure (std::move (failureAction))
{
    try
    {
        seenText = currentText();
        // One that awaits its first write is not in the file: the first look hands it on.
        if (! configuration->awaitsFirstWrite())
            handedText = fileText = seenText;
    }
    catch (const std::exception&)
    {
        // Not writable as it is (a value that is not finite): saveNow reports it.
    }
    writer = std::thread ([this] { writerLoop(); });
}

ConfigurationSaver::~ConfigurationSaver()
{
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        stopping = true;
    }
    wake.notify_all();
    writer.join();
}

std::string ConfigurationSaver::currentText() const
{
    const std::lock_guard<std::recursive_mutex> lock (configuration->mutex);
    return configuration_text::write (*configuration, path);
}

void ConfigurationSaver::poll (Clock::time_point now)
{
    std::string text;
    try
    {
        text = currentText();
    }
    catch (const std::exception&)
    {
        return; // a value that cannot be written: saveNow reports it
    }

    bool retrying = false;
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        if (failed && ! retryAt)
            retryAt = now + retryDelay; // the first look since the failure
        if (failed && now < *retryAt)
            return;
        retrying = failed;
    }

    if (text == handedText && ! retrying)
    {
        seenText = std::move (text);
        changedSince.reset();
        return;
    }
    if (text != seenText)
    {
        // Still changing (a slider being dragged): wait for it to settle, but not for ever.
        seenText = text;
        if (! changedSince)
            changedSince = now;
        if (now - *changedSince < longestDelay)
            return;
    }

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        waiting = Text { ++lastNumber, text };
        failed = false;
        retryAt.reset();
    }
    wake.notify_all();
    handedText = std::move (text);
    changedSince.reset();
}

void ConfigurationSaver::saveNow()
{
    Text text;
    text.bytes = currentText();
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        text.number = ++lastNumber;
        waiting.reset(); // older than this one
    }
    write (text, false);
    handedText = text.bytes;
    seenText = std::move (text.bytes);
    changedSince.reset();
}

bool ConfigurationSaver::waitUntilIdle (std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (stateMutex);
    return wake.wait_for (lock, timeout, [this] { return ! waiting && ! writing; });
}

void ConfigurationSaver::writerLoop()
{
    std::unique_lock<std::mutex> lock (stateMutex);
    for (;;)
    {
        wake.wait (lock, [this] { return waiting || stopping; });
        if (! waiting)
            return;
        const Text text = std::move (*waiting);
        waiting.reset();
        writing = true;
        const auto pause = writerPause;
        lock.unlock();
        if (pause)
            pause();
        write (text, true);
        lock.lock();
        writing = false;
        wake.notify_all();
    }
}

void ConfigurationSaver::write (const Text& text, bool inBackground)
{
    const std::lock_guard<std::mutex> fileLock (fileMutex);
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        if (text.number <= writtenNumber)
            return; // the file already holds a newer text
    }

    // What the file holds as far as this run knows is not written again: another copy of
    // the program or the user may have changed the file since.
    if (text.bytes != fileText)
    {
        try
        {
            configuration_text::store (path, *configuration, text.bytes);
        }
        catch (const std::exception& error)
        {
            bool tell = false;
            {
                const std::lock_guard<std::mutex> lock (stateMutex);
                tell = inBackground && ! failureTold;
                failureTold = true;
                if (inBackground)
                {
                    failed = true;
                    retryAt.reset();
                }
            }
            if (! inBackground)
                throw;
            if (tell && onFailure)
                onFailure (error.what());
            return;
        }
        fileText = text.bytes;
    }

    // The file holds the newest text: whatever failed before is behind us, in the background
    // as on this thread.
    const std::lock_guard<std::mutex> lock (stateMutex);
    writtenNumber = text.number;
    failed = false;
    retryAt.reset();
    failureTold = false;
}
