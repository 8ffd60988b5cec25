#pragma once

#include "model/JsonDocument.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace configuration_json
{
// Builds the shallow tree of parseStrict from a reader's events (values, containers
// opened and closed, keys) and enforces the duplicate-key rule at every depth. Only the
// first three levels of containers keep their contents.
class TreeBuilder
{
public:
    TreeBuilder();
    ~TreeBuilder();

    std::optional<JsonValue> result; // the root, once it is complete

    void value (JsonValue v);
    void open (JsonValue::Type type);
    bool key (std::string name); // false for a key that the innermost object already has
    void close (JsonValue::Type type);

private:
    static constexpr size_t keptDepth = 3;

    struct Frame
    {
        JsonValue value;
        std::string pendingKey;
    };

    std::vector<Frame> frames;                            // open containers of the kept levels
    std::vector<std::unordered_set<std::string>> keySets; // one per open object, any depth
    size_t depth = 0;                                     // open containers

    void put (JsonValue v);
};
} // namespace configuration_json
