#include "MacAmbervaleKit/media/MediaHTTPHeadReader.hpp"

#include "protocol/wire/UTF8Repair.hpp"

namespace velto {

MediaHTTPHeadReader::Outcome MediaHTTPHeadReader::feed(std::span<const std::uint8_t> bytes) {
    if (head_) return Outcome::complete;
    // The terminator may straddle the previous receive.
    const std::size_t searchFrom = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto end = buffer_.find("\r\n\r\n", searchFrom);
    if (end != std::string::npos) {
        head_ = repairedUTF8(std::string_view(buffer_).substr(0, end));
        buffer_.clear();
        buffer_.shrink_to_fit();
        return Outcome::complete;
    }
    return buffer_.size() > kMaxReceiveBytes ? Outcome::tooLarge : Outcome::needMore;
}

}  // namespace velto
