#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

// How both model providers read a line of their streams and the loosely
// typed JSON in it: a key that is missing or of another type counts as
// absent, never as a failure.
namespace velto::HostAgentStreamFields {

// The payload of a "data:" line (exact, lower case) with blanks and tabs
// trimmed at both ends; none for every other line.
inline std::optional<std::string_view> dataPayload(std::string_view line) {
    if (line.substr(0, 5) != "data:") return std::nullopt;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

inline const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

inline const Json* objectMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

inline const std::string* textMember(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline std::string textOr(const Json& object, const char* key, std::string fallback = {}) {
    const std::string* text = textMember(object, key);
    return text ? *text : fallback;
}

inline bool isArrayOfObjects(const Json* value) {
    return value && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const Json& element) { return element.is_object(); });
}

}  // namespace velto::HostAgentStreamFields
