/*
 * Supplies the out-of-line parts of the configuration model: the error carrying key and type
 * texts, scene move assignment, a default configuration made on first use, and random hexadecimal
 * identities built byte by byte.
 */
#include "model/Configuration.h"

#include <iomanip>
#include <random>
#include <sstream>

ConfigurationError::ConfigurationError (const std::string& message, std::string keyText,
                                        std::string expectedText, std::string foundText)
    : std::runtime_error (message),
      keyPath (std::move (keyText)),
      expectedType (std::move (expectedText)),
      foundType (std::move (foundText))
{
}

Scene& Scene::operator= (Scene&& other) noexcept
{
    // Without this guard a self-move would move each field into itself.
    if (this == &other)
        return *this;
    name = std::move (other.name);
    // optional's move assignment empties the target when the source is empty and moves into
    // the target's existing channel otherwise.
    channelPad1 = std::move (other.channelPad1);
    channelPad2 = std::move (other.channelPad2);
    channelSensor = std::move (other.channelSensor);
    return *this;
}

Configuration& ensureConfiguration (std::shared_ptr<Configuration>& held)
{
    // Allocates only when the pointer is empty; an existing configuration is returned unchanged,
    // and the reference stays valid while held owns it.
    if (held == nullptr)
        held = std::make_shared<Configuration>();
    return *held;
}

std::string generateRandomHex (uint32_t count)
{
    std::string result;
    result.reserve (2 * static_cast<size_t> (count));
    for (uint32_t i = 0; i < count; ++i)
    {
        // Each byte gets its own device and generator, so every byte is the first draw of a
        // freshly seeded mt19937.
        std::random_device device;
        std::mt19937 generator (device());
        std::uniform_int_distribution<int> distribution (0, 255);
        std::ostringstream digits;
        // Width 2 with a '0' fill pads small values: 10 becomes "0a"; std::hex writes lower-case
        // digits.
        digits << std::hex << std::setw (2) << std::setfill ('0') << distribution (generator);
        result += digits.str();
    }
    return result;
}

std::string generateUuid()
{
    // 4, 2, 2, 2 and 6 bytes give 8, 4, 4, 4 and 12 digits: 36 characters with the hyphens.
    return generateRandomHex (4) + "-" + generateRandomHex (2) + "-" + generateRandomHex (2) + "-"
           + generateRandomHex (2) + "-" + generateRandomHex (6);
}
