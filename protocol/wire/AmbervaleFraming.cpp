#include "protocol/wire/AmbervaleFraming.hpp"

#include <limits>

#include "protocol/wire/Error.hpp"

namespace velto::AmbervaleFraming {

Bytes frame(std::span<const std::uint8_t> payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw EncodingError("frame payload of " + std::to_string(payload.size()) +
                            " bytes does not fit the 4-byte length header");
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes out;
    out.reserve(kHeaderSize + payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes frame(std::string_view payload) {
    return frame(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Bytes encodeJSON(const Json& value) { return frame(writeCompactJSON(value)); }

std::optional<std::uint32_t> announcedLength(const Bytes& buffer) {
    if (buffer.size() < kHeaderSize) return std::nullopt;
    return (std::uint32_t{buffer[0]} << 24) | (std::uint32_t{buffer[1]} << 16) | (std::uint32_t{buffer[2]} << 8) |
           std::uint32_t{buffer[3]};
}

std::optional<Bytes> nextFrame(Bytes& buffer) {
    auto length = announcedLength(buffer);
    if (!length || buffer.size() - kHeaderSize < *length) return std::nullopt;
    const auto begin = buffer.begin() + kHeaderSize;
    Bytes payload(begin, begin + *length);
    buffer.erase(buffer.begin(), begin + *length);
    return payload;
}

}  // namespace velto::AmbervaleFraming
