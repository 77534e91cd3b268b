#include "protocol/relay/RelayFrame.hpp"

#include <limits>
#include <stdexcept>

namespace velto {
namespace {

void putUint32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

std::uint32_t getUint32(std::string_view bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

}  // namespace

std::string RelayFrame::encode(RelayFrameType type, RelayChannel channel, std::uint32_t streamId,
                               std::string_view payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - 6) {
        throw std::length_error("relay frame payload too large");
    }
    std::string out;
    out.reserve(headerSize + payload.size());
    putUint32(out, static_cast<std::uint32_t>(payload.size() + 6));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(channel));
    putUint32(out, streamId);
    out.append(payload);
    return out;
}

std::optional<RelayFrame> RelayFrame::decode(std::string_view message) {
    if (message.size() < headerSize || message.size() > maxMessageSize) return std::nullopt;
    auto typeByte = static_cast<std::uint8_t>(message[4]);
    if (typeByte < 1 || typeByte > 6) return std::nullopt;
    auto channelByte = static_cast<std::uint8_t>(message[5]);
    RelayFrame frame;
    frame.type = static_cast<RelayFrameType>(typeByte);
    frame.channel = channelByte > 3 ? RelayChannel::control : static_cast<RelayChannel>(channelByte);
    frame.streamId = getUint32(message, 6);
    frame.payload.assign(message.substr(headerSize));
    return frame;
}

}  // namespace velto
