/*
 * Finds the first field in which a loaded Configuration differs from the state that was saved, and
 * describes it in one line for a failing round-trip test. firstDifference drives a Comparison
 * through every field in a fixed order. Each compare call records a message only while none is
 * recorded yet, so the result names the earliest mismatch. Strings are printed with unprintable
 * bytes, quotes and backslashes as \xHH, and floats with both value and bit pattern, so the
 * message stays readable for any input.
 */
#include "tests/model/RandomConfiguration.h"

#include <cstdio>
#include <cstring>

namespace model_testing
{
namespace
{
std::string visible (const std::string& bytes)
{
    std::string out = "\"";
    for (const char c : bytes)
    {
        const auto byte = static_cast<unsigned char> (c);
        // Keeps printable ASCII except the quote and the backslash; for example, a newline becomes
        // \x0a and '"' becomes \x22, so the surrounding quotes stay unambiguous.
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\')
        {
            out += c;
        }
        else
        {
            char escaped[8];
            // "\xHH" is four characters, so the 8-byte buffer leaves room for the terminator.
            std::snprintf (escaped, sizeof (escaped), "\\x%02x", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string bitsOf (float value)
{
    uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof (bits));
    char text[64];
    // Nine significant digits are enough to tell any two floats apart, and the bits separate the
    // cases the value text hides: -0.0f prints as "-0 (0x80000000)".
    std::snprintf (text, sizeof (text), "%.9g (0x%08x)", static_cast<double> (value), bits);
    return text;
}

class Comparison
{
public:
    // Empty while every compared field has matched; once set, it never changes.
    std::string difference;

    void text (const std::string& where, const std::string& loaded, const std::string& saved)
    {
        if (difference.empty() && loaded != saved)
            difference = where + ": loaded " + visible (loaded) + ", saved " + visible (saved);
    }

    void number (const std::string& where, long long loaded, long long saved)
    {
        if (difference.empty() && loaded != saved)
            difference = where + ": loaded " + std::to_string (loaded) + ", saved " + std::to_string (saved);
    }

    void floating (const std::string& where, float loaded, float saved)
    {
        if (difference.empty() && std::memcmp (&loaded, &saved, sizeof (float)) != 0)
            difference = where + ": loaded " + bitsOf (loaded) + ", saved " + bitsOf (saved);
    }

    void channel (const std::string& where, const std::optional<Channel>& loaded, const std::optional<Channel>& saved)
    {
        // A saved channel with an empty filePath counts as no channel. A loaded state without that
        // channel therefore matches it, and a loaded channel in its place is reported as having
        // appeared.
        const bool stored = saved && ! saved->filePath.empty();
        if (! difference.empty())
            return;
        if (loaded.has_value() != stored)
        {
            difference = where + (stored ? ": the channel was lost" : ": a channel appeared");
            return;
        }
        // Neither side has a channel, so there are no fields to compare.
        if (! stored)
            return;
        text (where + ".filePath", loaded->filePath, saved->filePath);
        text (where + ".name", loaded->name, saved->name);
        floating (where + ".volume", loaded->volume, saved->volume);
        number (where + ".threshold", loaded->threshold, saved->threshold);
        number (where + ".sensitivity", loaded->sensitivity, saved->sensitivity);
        floating (where + ".gain", loaded->gain, saved->gain);
    }
};
} // namespace

std::string firstDifference (const Configuration& loaded, const Configuration& saved)
{
    Comparison compare;
    compare.text ("machineUuid", loaded.machineUuid, saved.machineUuid);
    compare.text ("userUuid", loaded.userUuid, saved.userUuid);
    compare.text ("firstName", loaded.firstName, saved.firstName);
    compare.text ("lastName", loaded.lastName, saved.lastName);
    compare.text ("email", loaded.email, saved.email);
    // Bools widen to 0 or 1 and are compared as numbers.
    compare.number ("deviceConnected", loaded.deviceConnected, saved.deviceConnected);
    compare.number ("telemetryOptIn", loaded.telemetryOptIn, saved.telemetryOptIn);
    compare.text ("releaseChannel", loaded.releaseChannel, saved.releaseChannel);
    compare.number ("currentScene", loaded.currentScene, saved.currentScene);
    // The counts come first, so with 2 directories against 3 the message names the count rather
    // than an element. The loop below compares only the shared prefix.
    compare.number ("directories (count)", static_cast<long long> (loaded.directories.size()),
                    static_cast<long long> (saved.directories.size()));
    for (size_t i = 0; i < loaded.directories.size() && i < saved.directories.size(); ++i)
        compare.text ("directories[" + std::to_string (i) + "]", loaded.directories[i], saved.directories[i]);
    // Scenes are labelled from 1, matching expectSameConfiguration.
    for (size_t s = 0; s < saved.scenes.size(); ++s)
    {
        const auto where = "scene" + std::to_string (s + 1);
        compare.text (where + ".name", loaded.scenes[s].name, saved.scenes[s].name);
        compare.channel (where + ".channelPad1", loaded.scenes[s].channelPad1, saved.scenes[s].channelPad1);
        compare.channel (where + ".channelPad2", loaded.scenes[s].channelPad2, saved.scenes[s].channelPad2);
        compare.channel (where + ".channelSensor", loaded.scenes[s].channelSensor, saved.scenes[s].channelSensor);
    }
    // An empty string when every field matched.
    return compare.difference;
}
} // namespace model_testing
