#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The fields of one chat completions chunk that a round uses, read straight
// from the JSON text. A streamed answer is one chunk per fragment, often
// hundreds of thousands; building each chunk's whole tree only to look at
// four values cost as much as the rest of the round. The reading is exact:
// the same chunks are refused (not JSON, not an object, nested too deep),
// a repeated key counts by its last value as the tree's would, and a field
// of another type counts as absent.
struct HostAgentChatCompletionsChunk {
    // One element of the delta's "tool_calls".
    struct Fragment {
        // "index" when it is a whole number that fits, else 0.
        std::int64_t index = 0;
        std::optional<std::string> id;
        // Whether "function" is an object; its name and arguments when strings.
        bool hasFunction = false;
        std::optional<std::string> name;
        std::optional<std::string> arguments;
    };
    // "choices[0].delta" when "choices" is a non-empty array of objects and
    // the first one's "delta" an object.
    bool hasDelta = false;
    std::optional<std::string> content;
    // When "tool_calls" is an array of objects.
    std::optional<std::vector<Fragment>> toolCalls;

    // None when the payload is not a JSON object (within the wire's nesting limit).
    static std::optional<HostAgentChatCompletionsChunk> read(std::string_view payload);
};

}  // namespace velto
