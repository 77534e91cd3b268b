#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velto {

// Gathers one request head from the receives of a bridge connection. The
// head ends at the first CR LF CR LF (a bare line feed never ends it); its
// bytes become text with every invalid UTF-8 sequence replaced. Without the
// terminator the buffer may hold kMaxReceiveBytes at most: a terminator that
// arrives in the receive that crosses the bound still counts, so the buffer
// never exceeds twice that.
class MediaHTTPHeadReader {
public:
    static constexpr std::size_t kMaxReceiveBytes = 16384;

    enum class Outcome { needMore, complete, tooLarge };

    Outcome feed(std::span<const std::uint8_t> bytes);

    // The head text without its terminator, once complete.
    const std::optional<std::string>& head() const { return head_; }
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::optional<std::string> head_;
};

}  // namespace velto
