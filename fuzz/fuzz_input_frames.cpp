// Arbitrary bytes as they arrive on the input port: cut into frames the way
// the input server cuts them (a length it refuses ends the connection), each
// frame decoded as an input frame, and what decoded checked for the
// invariants the server relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MacAmbervaleKit/device/input/AmbervaleInputFrame.hpp"
#include "NetworkReads.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/AmbervaleInputError.hpp"
#include "protocol/wire/JSONText.hpp"

using namespace velto;

namespace {

// Every frame the server answers gets a reply that frames and parses again.
void answer(const AmbervaleInputFrame& frame) {
    const auto error = AmbervaleInputError::make(AmbervaleInputChannel::ErrorCode::badRequest, frame.frameType,
                                                 frame.replySeq(), frame.udid);
    Bytes framed = AmbervaleFraming::encodeJSON(error.toJSON());
    const auto body = AmbervaleFraming::nextFrame(framed);
    if (!body || !framed.empty()) std::abort();
    (void)parseJSON(textFrom(*body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::deliverInReads(data, size, [](Bytes& buffer) {
        while (const auto length = AmbervaleFraming::announcedLength(buffer)) {
            if (!AmbervaleInputChannel::acceptsPayloadLength(*length)) return false;
            if (buffer.size() < AmbervaleFraming::kHeaderSize + *length) break;
            const auto payload = buffer.begin() + AmbervaleFraming::kHeaderSize;
            const std::string text(payload, payload + *length);
            buffer.erase(buffer.begin(), payload + *length);
            const auto frame = AmbervaleInputFrame::decode(text);
            if (!frame) continue;
            if (frame->frameType.empty()) std::abort();
            if (frame->isFlatEvent && !frame->event) std::abort();
            answer(*frame);
        }
        return true;
    });
    return 0;
}
