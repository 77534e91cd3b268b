#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/wire/Bytes.hpp"

namespace velto {

// The one-byte tag in front of every H.264 payload on the media port. JPEG
// images (0xFF...) and JSON messages ("{...") travel bare and never start
// with it, so the first byte tells them apart.
namespace AmbervaleMediaFrame {

inline constexpr std::uint8_t tagByte = 0x01;

bool isTagged(std::span<const std::uint8_t> payload);

// tagByte followed by the H.264 bytes; one allocation, one copy.
Bytes tag(std::span<const std::uint8_t> h264);

// The H.264 bytes of a tagged payload, or nothing when the payload is not
// tagged or carries no H.264 byte after the tag.
std::optional<Bytes> untag(std::span<const std::uint8_t> payload);

}  // namespace AmbervaleMediaFrame
}  // namespace velto
