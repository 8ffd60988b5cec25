#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform
{
// The desktop's directory chooser (zenity, or kdialog), run as a process of its own and
// read as bytes. The framework's own use of it reads the answer as text (a folder name
// that is not UTF-8 comes back as other bytes, or overruns a string), reads the home
// folder and the working directory the same way, moves the program's working directory
// and sets WINDOWID in the program's own environment. This one looks at nothing as text,
// leaves the working directory alone and never waits: the caller polls it.
class FolderChooser
{
public:
    // The chooser by the framework's rule: kdialog in a KDE session or where zenity is
    // missing, else zenity; empty when neither is on the PATH.
    static std::string program();

    // Starts the chooser with the title, open in the start folder (a path's bytes) and kept
    // above the X window parentWindow (0 for none). Null when there is no chooser on the
    // PATH or it cannot be started.
    static std::unique_ptr<FolderChooser> open (const std::string& title, const std::string& startFolder,
                                                std::uint64_t parentWindow);

    // Kills a chooser that is still open; it is reaped without waiting.
    ~FolderChooser();
    FolderChooser (const FolderChooser&) = delete;
    FolderChooser& operator= (const FolderChooser&) = delete;

    // Takes what the chooser has written, without waiting; false once it has ended.
    bool isOpen();

    // Once it has ended: the folder picked, its path's bytes as the chooser wrote them
    // (without the line's end), a relative one taken from the start folder; nothing when
    // the user cancelled. Only one line of a path's length, from a chooser that exited
    // with status 0, is an answer: anything else (a second line, more than a path can
    // hold, a chooser that failed or crashed after writing) is taken as no choice, and
    // what goes beyond a path's length is not read at all (the chooser is then stopped).
    std::optional<juce::File> pickedFolder() const;

    pid_t processId() const { return child; }

private:
    FolderChooser (pid_t child, int output, std::string startFolder);
    void readOutput();

    pid_t child = -1;
    bool ended = false;
    int output = -1;
    std::string written;
    bool tooLong = false;   // it wrote more than an answer can hold
    bool succeeded = false; // it exited with status 0
    std::string startFolder;
};
} // namespace platform
