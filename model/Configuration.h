#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    // Reads the file; a missing or unreadable file gives the defaults. A file that parses
    // but breaks a type rule throws ConfigurationError.
    static std::shared_ptr<Configuration> load (const std::filesystem::path& path);

    // Writes the whole configuration; false for an empty pointer. Throws on failure.
    static bool save (const std::filesystem::path& path, std::shared_ptr<Configuration> configuration);
};

// 2 * count lower-case hexadecimal digits, each byte from a freshly seeded generator.
std::string generateRandomHex (uint32_t count);

// 8-4-4-4-12 lower-case hexadecimal digits, all random.
std::string generateUuid();
