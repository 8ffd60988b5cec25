#include "model/Configuration.h"

#include <iomanip>
#include <random>
#include <sstream>

Scene& Scene::operator= (Scene&& other) noexcept
{
    if (this != &other)
        name = std::move (other.name);
    channelPad1 = std::move (other.channelPad1);
    channelPad2 = std::move (other.channelPad2);
    channelSensor = std::move (other.channelSensor);
    return *this;
}

std::string generateRandomHex (uint32_t count)
{
    std::string result;
    result.reserve (2 * static_cast<size_t> (count));
    for (uint32_t i = 0; i < count; ++i)
    {
        std::random_device device;
        std::mt19937 generator (device());
        std::uniform_int_distribution<int> distribution (0, 255);
        std::ostringstream digits;
        digits << std::hex << std::setw (2) << std::setfill ('0') << distribution (generator);
        result += digits.str();
    }
    return result;
}

std::string generateUuid()
{
    return generateRandomHex (4) + "-" + generateRandomHex (2) + "-" + generateRandomHex (2) + "-"
           + generateRandomHex (2) + "-" + generateRandomHex (6);
}

std::shared_ptr<Configuration> Configuration::load (const std::filesystem::path&)
{
    return std::make_shared<Configuration>(); // filled in with the file format
}

bool Configuration::save (const std::filesystem::path&, std::shared_ptr<Configuration> configuration)
{
    return configuration != nullptr; // filled in with the file format
}
