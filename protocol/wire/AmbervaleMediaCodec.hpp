#pragma once

#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// The codecs a viewer can receive on the media port; the same texts name the
// codec in stream status messages. The table is also the JSON codec
// (toJSON/fromJSON) and lists all cases in order (allCases).
enum class AmbervaleMediaCodec { jpeg, h264 };

inline constexpr RawStringTable<AmbervaleMediaCodec, 2> kAmbervaleMediaCodecs{"AmbervaleMediaCodec", {"jpeg", "h264"}};

inline constexpr std::string_view rawValue(AmbervaleMediaCodec codec) { return kAmbervaleMediaCodecs.rawValue(codec); }

inline constexpr std::optional<AmbervaleMediaCodec> parseAmbervaleMediaCodec(std::string_view text) {
    return kAmbervaleMediaCodecs.parse(text);
}

}  // namespace velto
