#include "protocol/wire/AmbervaleMediaFrame.hpp"

namespace velto::AmbervaleMediaFrame {

bool isTagged(std::span<const std::uint8_t> payload) { return !payload.empty() && payload[0] == tagByte; }

Bytes tag(std::span<const std::uint8_t> h264) {
    Bytes out;
    out.reserve(h264.size() + 1);
    out.push_back(tagByte);
    out.insert(out.end(), h264.begin(), h264.end());
    return out;
}

std::optional<Bytes> untag(std::span<const std::uint8_t> payload) {
    if (!isTagged(payload) || payload.size() < 2) return std::nullopt;
    return Bytes(payload.begin() + 1, payload.end());
}

}  // namespace velto::AmbervaleMediaFrame
