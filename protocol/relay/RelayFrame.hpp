#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// One message of the host's relay WebSocket. Every message is exactly one
// frame: a 10-byte header (length, type, channel, stream id; big-endian) and
// the payload, which runs to the end of the message.
enum class RelayFrameType : std::uint8_t { open = 1, data = 2, close = 3, hello = 4, helloAck = 5, error = 6 };

// Which local service a stream reaches; control carries the tunnel's own frames.
enum class RelayChannel : std::uint8_t { control = 0, ssh = 1, agent = 2, media = 3 };

struct RelayFrame {
    RelayFrameType type = RelayFrameType::hello;
    RelayChannel channel = RelayChannel::control;
    std::uint32_t streamId = 0;
    std::string payload;

    static constexpr std::size_t headerSize = 10;
    // The most payload one data frame from this end carries (one local read).
    static constexpr std::size_t maxDataPayload = 32768;
    // A relay message above this ends the connection; the WebSocket reader
    // enforces it before a message is buffered whole.
    static constexpr std::size_t maxMessageSize = 1024 * 1024;

    // The whole message for a frame. The length field counts the type,
    // channel and stream id bytes plus the payload, not itself.
    static std::string encode(RelayFrameType type, RelayChannel channel, std::uint32_t streamId,
                              std::string_view payload = {});

    // Reads one received message. None for a message that is shorter than a
    // header, larger than maxMessageSize, or of an unknown type. The length
    // field is not trusted: the message's own size bounds the payload. A
    // channel byte above the known ones reads as control.
    static std::optional<RelayFrame> decode(std::string_view message);
};

}  // namespace velto
