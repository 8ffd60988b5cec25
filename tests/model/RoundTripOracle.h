#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The round-trip property, checked on one input of the fuzz target. Each check gives back
// what went wrong, or an empty text.
namespace model_testing
{
// The input as the content of configuration.json. Whatever load makes of it, saving that
// and loading the text again gives the same state, and saving once more the same text.
// The input with its bytes that are not UTF-8 and its "\0" escapes taken out is also read
// alike by the reader and the previous one: both accept or both reject it, with the same
// values.
std::string checkFileText (std::string_view input);

// The input as random words for a configuration: save, load and save again.
std::string checkGeneratedState (const uint8_t* data, size_t size);
} // namespace model_testing
