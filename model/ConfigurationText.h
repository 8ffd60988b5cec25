#pragma once

#include "model/Configuration.h"

#include <filesystem>
#include <string>
#include <string_view>

// The text of configuration.json without the file around it: what save writes and what
// load makes of a file's content. `path` only names the file in error messages.
namespace configuration_text
{
// Throws ConfigurationError for a volume or gain that is not finite.
std::string write (const Configuration& configuration, const std::filesystem::path& path);

// Fills a default configuration as load does. False when the text breaks a reading rule
// (an empty text too); the configuration then holds the defaults. Throws ConfigurationError
// for a value of the wrong type.
bool read (std::string_view text, Configuration& configuration, const std::filesystem::path& path);

// Puts a text that `write` made of the configuration into the file, as save does: creates
// the folder and replaces the file atomically. Every save goes through here, and here a
// configuration that leaves its file untouched is refused (filesystem_error). Reads no
// field of the configuration, so it may run on another thread than the one that edits it.
void store (const std::filesystem::path& path, const Configuration& configuration, std::string_view text);
} // namespace configuration_text
