#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/wire/Bytes.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// Frames on the agent, input and media connections: a 4-byte big-endian
// payload length, then the payload. The format sets no bound below 2^32 - 1;
// each reader checks its own bound with announcedLength before it buffers on.
namespace AmbervaleFraming {

inline constexpr std::size_t kHeaderSize = 4;

// Header + payload. A payload whose length does not fit the header is refused
// with an EncodingError.
Bytes frame(std::span<const std::uint8_t> payload);
Bytes frame(std::string_view payload);

// Compact JSON text of a value, framed.
Bytes encodeJSON(const Json& value);

template <class Record>
Bytes encode(const Record& record) {
    return encodeJSON(record.toJSON());
}

// Cuts the first whole frame from the front of buffer and returns its payload;
// leaves buffer untouched and returns nothing while the frame is incomplete.
std::optional<Bytes> nextFrame(Bytes& buffer);

// The length the first header in buffer announces, once 4 bytes are there.
std::optional<std::uint32_t> announcedLength(const Bytes& buffer);

}  // namespace AmbervaleFraming
}  // namespace velto
