#pragma once

#include "model/JsonDocument.h"

#include <optional>
#include <string_view>

// The configuration reader as it was before it took every byte the writer writes: nlohmann's
// strict parser with the duplicate-key rule. On text that is valid UTF-8 and holds no "\0"
// escape, today's reader must accept and reject exactly what this one does, and give the
// same values.
namespace reference_json
{
std::optional<configuration_json::JsonValue> parse (std::string_view text);
}
