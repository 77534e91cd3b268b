#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/wire/RawStringEnum.hpp"

namespace velto {

// The vocabulary of the input channel: which requests a client may send,
// which replies it gets, and the codes of an error reply. Records carry these
// as their raw texts, so a peer's unknown text still decodes and only the
// lookup here yields nothing.
namespace AmbervaleInputChannel {

// Largest payload of one input-channel frame; a reader accepts 1...maxFrameBytes.
inline constexpr std::size_t maxFrameBytes = 65536;

enum class Request { inputHello, inputInfo, inputPing, input };
enum class Response { inputAck, inputInfo, inputPong, inputError };
enum class ErrorCode {
    badRequest,
    missingUDID,
    unknownDevice,
    deviceNotBooted,
    unsupportedEvent,
    credentialRequired,
    hidUnavailable,
    applyFailed,
};

inline constexpr RawStringTable<Request, 4> kRequests{"AmbervaleInputChannel.Request",
                                                      {"inputHello", "inputInfo", "inputPing", "input"}};
inline constexpr RawStringTable<Response, 4> kResponses{"AmbervaleInputChannel.Response",
                                                        {"inputAck", "inputInfo", "inputPong", "inputError"}};
inline constexpr RawStringTable<ErrorCode, 8> kErrorCodes{
    "AmbervaleInputChannel.ErrorCode",
    {"bad-request", "missing-udid", "unknown-device", "device-not-booted", "unsupported-event", "credential-required",
     "hid-unavailable", "apply-failed"}};

inline constexpr std::string_view rawValue(Request value) { return kRequests.rawValue(value); }
inline constexpr std::string_view rawValue(Response value) { return kResponses.rawValue(value); }
inline constexpr std::string_view rawValue(ErrorCode value) { return kErrorCodes.rawValue(value); }

inline constexpr std::optional<Request> parseRequest(std::string_view text) { return kRequests.parse(text); }
inline constexpr std::optional<Response> parseResponse(std::string_view text) { return kResponses.parse(text); }
inline constexpr std::optional<ErrorCode> parseErrorCode(std::string_view text) { return kErrorCodes.parse(text); }

// Whether a frame header announcing this many payload bytes may be read on.
inline constexpr bool acceptsPayloadLength(std::uint64_t length) { return length >= 1 && length <= maxFrameBytes; }

// The event kinds the host applies on this channel (exact, case-sensitive).
bool isSupportedEventType(std::string_view type);

}  // namespace AmbervaleInputChannel
}  // namespace velto
