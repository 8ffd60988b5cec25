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
    // "STABLE"). An unparsable file is first copied to "<path>.unreadable" so that the next
    // save does not destroy it. A file that parses but holds a value of the wrong type throws
    // ConfigurationError. A folder that cannot be created throws std::filesystem::filesystem_error.
    static std::shared_ptr<Configuration> load (const std::filesystem::path& path);

    // Writes the whole configuration; false for an empty pointer. The file is replaced
    // atomically: a crash or a failed write leaves the previous file intact. Throws
    // ConfigurationError for a volume or gain that is not finite (before touching any file)
    // and std::filesystem::filesystem_error, naming the path and the reason, when the file
    // cannot be written (write-protected for this user, a link into a missing folder...).
    // Whatever it writes, load reads back as the same state.
    static bool save (const std::filesystem::path& path, std::shared_ptr<Configuration> configuration);
};

// What the program starts with: the file's configuration, or the defaults when load fails
// with an error (a value of the wrong type, a folder that cannot be made). The file that
// was not used is then kept as "<path>.unreadable" for the user, since the next save
// replaces it.
struct StartingConfiguration
{
    std::shared_ptr<Configuration> configuration; // never empty
    std::optional<std::string> loadError;         // why the file was not used
    std::filesystem::path keptAs;                 // where it was kept; empty when it could not be
    std::string keepError;                        // why it could not be kept
};

StartingConfiguration loadStartingConfiguration (const std::filesystem::path& path);

// 2 * count lower-case hexadecimal digits, each byte from a freshly seeded generator.
std::string generateRandomHex (uint32_t count);

// 8-4-4-4-12 lower-case hexadecimal digits, all random.
std::string generateUuid();
