#include "MacAmbervaleKit/media/ViewerMessageReader.hpp"

#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

bool isMotion(const std::string& type) { return type == "move" || type == "hover" || type == "scroll"; }

}  // namespace

ViewerMessageReader::Batch ViewerMessageReader::feed(std::span<const std::uint8_t> bytes) {
    Batch batch;
    if (refused_) return batch;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Messages are cut at a moving offset and the buffer is shortened once,
    // so a read full of small messages costs one pass, not one move each.
    std::size_t offset = 0;
    while (buffer_.size() - offset >= AmbervaleFraming::kHeaderSize) {
        const std::uint32_t length = (std::uint32_t{buffer_[offset]} << 24) |
                                     (std::uint32_t{buffer_[offset + 1]} << 16) |
                                     (std::uint32_t{buffer_[offset + 2]} << 8) | std::uint32_t{buffer_[offset + 3]};
        // Checked before anything more is kept, so the buffer never grows
        // past one allowed message and one read.
        if (length > kMaxMessageBytes) {
            refused_ = true;
            buffer_.clear();
            batch.oversizedLength = length;
            return batch;
        }
        if (buffer_.size() - offset - AmbervaleFraming::kHeaderSize < length) break;
        const std::span payload(buffer_.data() + offset + AmbervaleFraming::kHeaderSize, length);
        if (auto message = decode(payload)) coalesce(batch.messages, std::move(*message));
        offset += AmbervaleFraming::kHeaderSize + length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return batch;
}

std::optional<AmbervaleTouchEvent> ViewerMessageReader::decode(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    try {
        return AmbervaleTouchEvent::fromJSON(
            parseJSON(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
    } catch (const Error&) {
        return std::nullopt;
    }
}

void ViewerMessageReader::coalesce(std::vector<AmbervaleTouchEvent>& batch, AmbervaleTouchEvent message) {
    if (!batch.empty() && isMotion(message.type) && batch.back().type == message.type) {
        batch.back() = std::move(message);
        return;
    }
    batch.push_back(std::move(message));
}

}  // namespace velto
