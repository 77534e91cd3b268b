#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The fixed table of an enumeration whose JSON form is a raw string, with its
// cases in their numbered order. Parsing is exact: case-sensitive, whole
// text, no trimming.
template <class E, std::size_t N>
struct RawStringTable {
    std::string_view typeName;
    std::array<std::string_view, N> raw;  // indexed by the case's number

    static constexpr std::size_t size() { return N; }

    constexpr std::string_view rawValue(E value) const { return raw[static_cast<std::size_t>(value)]; }

    constexpr std::optional<E> parse(std::string_view text) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (raw[i] == text) return static_cast<E>(i);
        }
        return std::nullopt;
    }

    std::array<E, N> allCases() const {
        std::array<E, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<E>(i);
        return out;
    }

    Json toJSON(E value) const { return Json(std::string(rawValue(value))); }

    E fromJSON(const Json& json) const {
        if (!json.is_string()) throw DecodingError(std::string(typeName) + ": expected a string");
        auto parsed = parse(json.get_ref<const std::string&>());
        if (!parsed) {
            throw DecodingError(std::string(typeName) + ": unknown value \"" + json.get<std::string>() + "\"");
        }
        return *parsed;
    }
};

}  // namespace velto
