// Arbitrary bytes as a viewer sends them on the media port: cut into reads,
// framed messages cut out, decoded and coalesced. Every input must end in
// messages or an over-long refusal, never hold more than one message and one
// read, and never leave two pointer motions of a kind side by side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "MacAmbervaleKit/media/ViewerMessageReader.hpp"

using namespace velto;

namespace {

bool isMotion(const std::string& type) { return type == "move" || type == "hover" || type == "scroll"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes pick how the input is cut into reads, as a network would.
    if (size < 2) return 0;
    const std::size_t chunk = 1 + ((std::size_t{data[0]} << 8) | data[1]) % ViewerMessageReader::kMaxReadBytes;
    ViewerMessageReader reader;
    bool refused = false;
    for (std::size_t offset = 2; offset < size; offset += chunk) {
        const std::size_t end = offset + chunk < size ? offset + chunk : size;
        const auto batch = reader.feed(std::span(data + offset, end - offset));
        if (refused && !batch.messages.empty()) std::abort();
        if (batch.oversizedLength) {
            if (*batch.oversizedLength <= ViewerMessageReader::kMaxMessageBytes) std::abort();
            refused = true;
        }
        if (reader.buffered() > 4 + ViewerMessageReader::kMaxMessageBytes + ViewerMessageReader::kMaxReadBytes) {
            std::abort();
        }
        for (std::size_t i = 1; i < batch.messages.size(); ++i) {
            const auto& type = batch.messages[i].type;
            if (isMotion(type) && batch.messages[i - 1].type == type) std::abort();
        }
    }
    return 0;
}
