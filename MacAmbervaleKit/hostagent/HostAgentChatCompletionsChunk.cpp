#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsChunk.hpp"

#include <array>
#include <limits>
#include <utility>

#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

// What an open array or object is to the chunk.
enum class Slot { other, root, choices, firstChoice, delta, toolCalls, fragment, function };

// What the value now starting is to the chunk: decided by the open
// container and, in an object, by the key before it.
enum class Target { other, root, choices, firstChoice, laterChoice, delta, content, toolCalls, fragment, index, id,
                    function, name, arguments };

Target targetOfKey(Slot slot, std::string_view key) {
    switch (slot) {
    case Slot::root: return key == "choices" ? Target::choices : Target::other;
    case Slot::firstChoice: return key == "delta" ? Target::delta : Target::other;
    case Slot::delta:
        if (key == "content") return Target::content;
        return key == "tool_calls" ? Target::toolCalls : Target::other;
    case Slot::fragment:
        if (key == "index") return Target::index;
        if (key == "id") return Target::id;
        return key == "function" ? Target::function : Target::other;
    case Slot::function:
        if (key == "name") return Target::name;
        return key == "arguments" ? Target::arguments : Target::other;
    default: return Target::other;
    }
}

// A SAX reader keeping only the chunk's fields. Every value replaces what an
// earlier value under the same key left, so a repeated key ends as it would
// in a tree: with its last value.
class ChunkReader {
public:
    using Chunk = HostAgentChatCompletionsChunk;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return scalar(target()); }
    bool boolean(bool) { return scalar(target()); }
    bool number_integer(number_integer_t value) { return number(target(), value); }
    bool number_unsigned(number_unsigned_t value) {
        const bool fits = value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
        return number(target(), fits ? static_cast<std::int64_t>(value) : 0);
    }
    bool number_float(number_float_t, const string_t&) { return scalar(target()); }
    bool binary(binary_t&) { return scalar(target()); }
    bool string(string_t& value);
    bool start_object(std::size_t) { return open(startObject(target())); }
    bool start_array(std::size_t) { return open(startArray(target())); }
    bool key(string_t& key) {
        key_ = targetOfKey(slots_[depth_ - 1], key);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The chunk, once the whole text has been read.
    std::optional<Chunk> result();

private:
    Target target();
    Slot startObject(Target target);
    Slot startArray(Target target);
    // A value that is neither a string, nor a whole number, nor a container.
    bool scalar(Target target);
    bool number(Target target, std::int64_t value);
    bool open(Slot slot) {
        if (depth_ >= kMaxJSONDepth) return false;
        slots_[depth_++] = slot;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    void resetChoices() {
        choicesAreArray_ = false;
        choicesAreObjects_ = true;
        choiceCount_ = 0;
        resetDelta();
    }
    void resetDelta() {
        chunk_.hasDelta = false;
        chunk_.content.reset();
        resetToolCalls();
    }
    void resetToolCalls() {
        chunk_.toolCalls.reset();
        toolCallsAreObjects_ = true;
    }
    void resetFunction() {
        Chunk::Fragment& fragment = chunk_.toolCalls->back();
        fragment.hasFunction = false;
        fragment.name.reset();
        fragment.arguments.reset();
    }

    // The open containers, innermost last; a fixed array, as the nesting is
    // bounded and a chunk is read per streamed fragment.
    std::array<Slot, kMaxJSONDepth> slots_{};
    std::size_t depth_ = 0;
    Target key_ = Target::other;
    bool isObject_ = false;
    bool choicesAreArray_ = false;
    bool choicesAreObjects_ = true;
    std::size_t choiceCount_ = 0;
    bool toolCallsAreObjects_ = true;
    Chunk chunk_;
};

Target ChunkReader::target() {
    if (depth_ == 0) return Target::root;
    switch (slots_[depth_ - 1]) {
    case Slot::choices: return choiceCount_++ == 0 ? Target::firstChoice : Target::laterChoice;
    case Slot::toolCalls: return Target::fragment;
    case Slot::other: return Target::other;
    default: return std::exchange(key_, Target::other);
    }
}

Slot ChunkReader::startObject(Target target) {
    switch (target) {
    case Target::root: isObject_ = true; return Slot::root;
    case Target::firstChoice: return Slot::firstChoice;
    case Target::delta:
        resetDelta();
        chunk_.hasDelta = true;
        return Slot::delta;
    case Target::fragment: chunk_.toolCalls->emplace_back(); return Slot::fragment;
    case Target::function:
        resetFunction();
        chunk_.toolCalls->back().hasFunction = true;
        return Slot::function;
    case Target::laterChoice: return Slot::other;
    default: scalar(target); return Slot::other;
    }
}

Slot ChunkReader::startArray(Target target) {
    switch (target) {
    case Target::choices:
        resetChoices();
        choicesAreArray_ = true;
        return Slot::choices;
    case Target::toolCalls:
        resetToolCalls();
        chunk_.toolCalls.emplace();
        return Slot::toolCalls;
    default: scalar(target); return Slot::other;
    }
}

bool ChunkReader::scalar(Target target) {
    switch (target) {
    case Target::choices: resetChoices(); break;
    case Target::firstChoice:
    case Target::laterChoice: choicesAreObjects_ = false; break;
    case Target::delta: resetDelta(); break;
    case Target::content: chunk_.content.reset(); break;
    case Target::toolCalls: resetToolCalls(); break;
    case Target::fragment: toolCallsAreObjects_ = false; break;
    case Target::index: chunk_.toolCalls->back().index = 0; break;
    case Target::id: chunk_.toolCalls->back().id.reset(); break;
    case Target::function: resetFunction(); break;
    case Target::name: chunk_.toolCalls->back().name.reset(); break;
    case Target::arguments: chunk_.toolCalls->back().arguments.reset(); break;
    default: break;
    }
    return true;
}

bool ChunkReader::number(Target target, std::int64_t value) {
    if (target != Target::index) return scalar(target);
    chunk_.toolCalls->back().index = value;
    return true;
}

bool ChunkReader::string(string_t& value) {
    const Target at = target();
    switch (at) {
    case Target::content: chunk_.content = std::move(value); return true;
    case Target::id: chunk_.toolCalls->back().id = std::move(value); return true;
    case Target::name: chunk_.toolCalls->back().name = std::move(value); return true;
    case Target::arguments: chunk_.toolCalls->back().arguments = std::move(value); return true;
    default: return scalar(at);
    }
}

std::optional<HostAgentChatCompletionsChunk> ChunkReader::result() {
    if (!isObject_) return std::nullopt;
    if (!choicesAreArray_ || !choicesAreObjects_ || choiceCount_ == 0) resetDelta();
    if (!toolCallsAreObjects_) chunk_.toolCalls.reset();
    return std::move(chunk_);
}

}  // namespace

std::optional<HostAgentChatCompletionsChunk> HostAgentChatCompletionsChunk::read(std::string_view payload) {
    ChunkReader reader;
    if (!Json::sax_parse(payload.begin(), payload.end(), &reader)) return std::nullopt;
    return reader.result();
}

}  // namespace velto
