#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A configuration file that parses but holds a value of the wrong type, or a configuration
// that cannot be written (a volume or gain that is not a finite number). The text is meant
// to be shown to the user: it names the file, the key, what was expected and what was found.
class ConfigurationError : public std::runtime_error
{
public:
    ConfigurationError (const std::string& message, std::string keyText, std::string expectedText,
                        std::string foundText);

    // Dotted path of the offending value, e.g. "scene3.channelPad1.threshold" or
    // "directories[2]"; empty for the root.
    const std::string& key() const noexcept { return keyPath; }
    const std::string& expected() const noexcept { return expectedType; }
    const std::string& found() const noexcept { return foundType; }

private:
    std::string keyPath, expectedType, foundType;
};

// The sample assignment of one device channel.
class Channel
{
public:
    std::string filePath;
    std::string name;
    float volume = 100.0f;   // percent
    int32_t threshold = 10;  // the device receives the low byte
    int32_t sensitivity = 10; // the device receives the low byte
    float gain = 1.0f;
};

// One of the twenty scenes: a name and three optional channels.
struct Scene
{
    std::string name;
    std::optional<Channel> channelPad1;
    std::optional<Channel> channelPad2;
    std::optional<Channel> channelSensor;

    Scene() = default;
    Scene (const Scene&) = default;
    Scene (Scene&&) = default;
    Scene& operator= (const Scene&) = default;
    Scene& operator= (Scene&& other) noexcept;
};

// The whole persistent state of the application.
class Configuration
{
public:
    static constexpr int numScenes = 20;

    std::recursive_mutex mutex; // held by load and save only
    std::string machineUuid;
    std::string userUuid;
    std::string firstName;
    std::string lastName;
    std::string email;
    bool deviceConnected = false;
    bool telemetryOptIn = false;
    std::string releaseChannel;
    int32_t currentScene = 1; // 1 to 20
    std::array<Scene, numScenes> scenes;
    std::vector<std::string> directories;

    // Reads the file; a missing, empty or unparsable file gives the defaults (fresh identities,
    // "STABLE"). Only a regular file (after links) of at most 256 MB is read; anything else
    // at the path gives the defaults as well, without being opened or read. An unparsable
    // file is first copied to "<path>.unreadable" (or the first free "<path>.unreadable-N")
    // so that the next save does not destroy it. When that copy cannot be made, or what is
    // at the path cannot be read at all, the file is left untouched: the configuration
    // returned never saves (see leavesFileUntouched). A file that parses but holds a value
    // of the wrong type throws ConfigurationError. A folder that cannot be created throws
    // std::filesystem::filesystem_error.
    static std::shared_ptr<Configuration> load (const std::filesystem::path& path);

    // Writes the whole configuration; false for an empty pointer. The file is replaced
    // atomically: a crash or a failed write leaves the previous file intact. Throws
    // ConfigurationError for a volume or gain that is not finite (before touching any file)
    // and std::filesystem::filesystem_error, naming the path and the reason, when the file
    // cannot be written (write-protected for this user, a link into a missing folder,
    // something other than a regular file there...) or when the configuration leaves its
    // file untouched. Whatever it writes, load reads back as the same state.
    static bool save (const std::filesystem::path& path, std::shared_ptr<Configuration> configuration);

    // True for a configuration that load made in place of a file it could neither use nor
    // keep under another name: the user's bytes stay where they are, and no save of this
    // configuration writes anything, wherever it is asked to.
    bool leavesFileUntouched() const noexcept { return ! untouchedBecause.empty(); }

    // True for a configuration in which load made identities that the file did not hold
    // (missing, empty, unusable, or without them), and that its start has not written since:
    // until it is written, every start makes new ones. A saver writes it even unchanged.
    bool awaitsFirstWrite() const noexcept { return firstWriteDue; }

private:
    // Why the file was left untouched, as the end of a sentence about it; set by load only.
    std::string untouchedBecause;
    bool firstWriteDue = false;

    friend class ConfigurationFileAccess;
};

// What the program starts with: the file's configuration, or the defaults when load fails
// with an error (a value of the wrong type, a folder that cannot be made). The file that
// was not used is then kept as "<path>.unreadable" (or "-2", "-3"...) for the user, since
// the next save replaces it; when it cannot be kept, it is left untouched and the
// configuration never saves. A configuration that awaits its first write (new identities,
// a file kept aside) is written at once, so that a run that ends without a save (killed,
// the power gone) neither keeps the same file again nor makes other identities next time;
// when that write fails, it still awaits it.
struct StartingConfiguration
{
    std::shared_ptr<Configuration> configuration; // never empty
    std::optional<std::string> loadError;         // why the file was not used: set when the user is to be told
    std::filesystem::path keptAs;                 // where its bytes were kept; empty when they were not
    std::string keepError;                        // why they could not be kept; empty when there was nothing to copy
};

StartingConfiguration loadStartingConfiguration (const std::filesystem::path& path);

// The configuration a part of the interface holds. A part used before it was handed the
// program's configuration makes a default instance of its own first, which nothing saves:
// the program hands every part its configuration before anything can edit it.
Configuration& ensureConfiguration (std::shared_ptr<Configuration>& held);

// 2 * count lower-case hexadecimal digits, each byte from a freshly seeded generator.
std::string generateRandomHex (uint32_t count);

// 8-4-4-4-12 lower-case hexadecimal digits, all random.
std::string generateUuid();
