/*
 * Two fuzz and property checks that return an empty string on success and a description of the
 * first failure otherwise. checkFileText rewrites arbitrary bytes into forms that the strict
 * reader and reference_json::parse must treat alike. It requires the same accept or reject
 * decision and identical trees, then loads the original bytes as a Configuration and round-trips
 * it. checkGeneratedState turns the bytes into 32-bit words that drive RandomConfigurationMaker,
 * then round-trips the state it makes. roundTrip writes, reads back, compares with
 * firstDifference, and requires a second write to repeat the text byte for byte.
 */
#include "tests/model/RoundTripOracle.h"

#include "tests/model/RandomConfiguration.h"
#include "tests/model/ReferenceJsonReader.h"
#include "model/ConfigurationText.h"
#include "model/JsonDocument.h"
#include "model/Utf8.h"

#include <cstring>

namespace model_testing
{
namespace
{
using configuration_json::JsonValue;

// The same path goes to every write and read, so the two saves in roundTrip differ only in the
// state they get.
const std::filesystem::path path = "configuration.json";

// The input made into text that both readers must treat alike: every byte of a sequence
// that is not UTF-8 and every backslash before a "0" becomes an "x".
std::string withoutNewForms (std::string_view input)
{
    std::string out;
    out.reserve (input.size());
    for (size_t i = 0; i < input.size();)
    {
        // A positive length is a complete valid sequence starting at i and is copied whole. For
        // example, "\xc3\xa9" stays, while a lone "\xff" becomes "x" and the next byte is tried on
        // its own.
        if (const auto length = utf8::sequenceLength (input.substr (i)); length > 0)
        {
            out.append (input.substr (i, length));
            i += length;
        }
        else
        {
            out += 'x';
            ++i;
        }
    }
    // The second pass works on the cleaned text. Skipping past the byte after each other backslash
    // keeps "\\0" (an escaped backslash, then 0) intact, while "\0" becomes "x0".
    for (size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '\\' && out[i + 1] == '0')
            out[i] = 'x';
        else if (out[i] == '\\')
            ++i; // an escaped backslash or another escape
    return out;
}

std::string treeDifference (const JsonValue& ours, const JsonValue& theirs, const std::string& where)
{
    if (ours.type != theirs.type)
        return where + ": another type";
    // The numbers are compared by their bytes, so 0.0 and -0.0 count as different values.
    if (ours.boolean != theirs.boolean || ours.int32 != theirs.int32 || ours.text != theirs.text
        || std::memcmp (&ours.number, &theirs.number, sizeof (double)) != 0)
        return where + ": another value (" + ours.text + " against " + theirs.text + ")";
    // The sizes match before the recursion, so indexing both sides below stays in range.
    if (ours.elements.size() != theirs.elements.size() || ours.members.size() != theirs.members.size())
        return where + ": another number of elements or members";
    for (size_t i = 0; i < ours.elements.size(); ++i)
        if (auto d = treeDifference (ours.elements[i], theirs.elements[i], where + "[" + std::to_string (i) + "]"); ! d.empty())
            return d;
    for (size_t i = 0; i < ours.members.size(); ++i)
    {
        // Members are compared in order, so the same keys in another order count as a difference.
        if (ours.members[i].first != theirs.members[i].first)
            return where + ": another key at member " + std::to_string (i);
        if (auto d = treeDifference (ours.members[i].second, theirs.members[i].second, where + "." + ours.members[i].first);
            ! d.empty())
            return d;
    }
    return {};
}

// Saves the state, loads the text, compares, and saves again.
std::string roundTrip (const Configuration& state)
{
    std::string text;
    try
    {
        // A refusal is a failure for both callers: for loaded file text as much as for generated
        // states.
        text = configuration_text::write (state, path);
    }
    catch (const ConfigurationError& error)
    {
        return std::string ("save refused the state: ") + error.what();
    }

    Configuration loaded;
    try
    {
        // Both a false return and an exception count as failures, since the text came from the
        // writer itself.
        if (! configuration_text::read (text, loaded, path))
            return "load rejected the text that save wrote:\n" + text;
    }
    catch (const ConfigurationError& error)
    {
        return std::string ("load failed on the text that save wrote: ") + error.what() + "\n" + text;
    }
    // The loaded state is compared against the saved one, where a channel with an empty path means
    // no channel.
    if (auto difference = firstDifference (loaded, state); ! difference.empty())
        return "the state changed on its way through the file: " + difference + "\n" + text;
    // The second save must match the first byte for byte, so anything that loading changes in a
    // way the writer shows is caught here.
    if (configuration_text::write (loaded, path) != text)
        return "saving the loaded state wrote another text:\n" + text;
    return {};
}

struct WordSource
{
    const uint8_t* data;
    size_t size;
    size_t position = 0;

    // Four bytes at a time; zeros once the input is used up.
    uint32_t operator()()
    {
        // Little-endian: the bytes 01 02 03 04 give 0x04030201, and a last two bytes AA BB give
        // 0x0000BBAA. Once the input is used up every word is 0. The maker then chooses empty
        // strings, no directories and no channels, so make() ends for any input.
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word |= static_cast<uint32_t> (position < size ? data[position++] : 0) << (8 * i);
        return word;
    }
};
} // namespace

std::string checkFileText (std::string_view input)
{
    // The rewritten text is used only to compare the two readers; the original input is what gets
    // loaded below.
    const auto alike = withoutNewForms (input);
    const auto ours = configuration_json::parseStrict (alike);
    const auto previous = reference_json::parse (alike);
    // The accept or reject decision must match before any values are compared.
    if (ours.has_value() != previous.has_value())
        return std::string ("the reader ") + (ours ? "accepts" : "rejects") + " a text that the previous reader "
               + (previous ? "accepted" : "rejected") + ":\n" + alike;
    // Trees are compared only when both readers accepted; the check above makes previous non-empty
    // whenever ours is.
    if (ours)
        if (auto difference = treeDifference (*ours, *previous, "root"); ! difference.empty())
            return "the reader reads other values than the previous reader: " + difference + "\n" + alike;

    Configuration loaded;
    try
    {
        // A false return does not stop the check: the round trip still runs on whatever loaded
        // holds.
        configuration_text::read (input, loaded, path);
    }
    catch (const ConfigurationError&)
    {
        return {}; // a value of the wrong type: load fails and nothing is saved
    }
    return roundTrip (loaded);
}

std::string checkGeneratedState (const uint8_t* data, size_t size)
{
    // The source points into data, and the maker keeps a reference to source, so both must outlive
    // make().
    WordSource source { data, size };
    RandomConfigurationMaker<WordSource> maker (source);
    return roundTrip (*maker.make());
}
} // namespace model_testing
