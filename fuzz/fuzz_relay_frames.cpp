// Messages from the relay WebSocket: any bytes through the frame reader. What
// decodes must encode back to the same message, except that the reader takes
// the message's size over the length field and reads an unknown channel as
// control; anything else must be refused without touching memory past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/relay/RelayFrame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view message(reinterpret_cast<const char*>(data), size);
    auto frame = velto::RelayFrame::decode(message);
    if (!frame) return 0;
    std::string again = velto::RelayFrame::encode(frame->type, frame->channel, frame->streamId, frame->payload);
    auto decoded = velto::RelayFrame::decode(again);
    if (!decoded || decoded->type != frame->type || decoded->channel != frame->channel ||
        decoded->streamId != frame->streamId || decoded->payload != frame->payload ||
        again.size() != message.size() || again.compare(4, 1, message.substr(4, 1)) != 0 ||
        again.compare(6, std::string::npos, message.substr(6)) != 0) {
        std::abort();
    }
    return 0;
}
