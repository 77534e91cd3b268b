#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

// Turns the bytes a viewer sends into its messages: cuts length-framed
// payloads, decodes each as a control record and reduces runs of pointer
// motion to the newest. Keeps the bytes of an unfinished message for the
// next read. Pure: no I/O, no clock, no logging.
class ViewerMessageReader {
public:
    // Control messages are small JSON objects; a viewer announcing more is
    // not one to keep buffering for.
    static constexpr std::size_t kMaxMessageBytes = 1048576;
    // Most bytes asked for per read.
    static constexpr std::size_t kMaxReadBytes = 65536;

    struct Batch {
        // In arrival order, coalesced within this batch only.
        std::vector<AmbervaleTouchEvent> messages;
        // The length a header announced beyond kMaxMessageBytes. Messages
        // cut before it are in `messages`; the reader takes nothing more.
        std::optional<std::uint32_t> oversizedLength;
    };

    // The messages completed by one read's bytes.
    Batch feed(std::span<const std::uint8_t> bytes);

    // Bytes kept for a message still arriving.
    std::size_t buffered() const { return buffer_.size(); }

    // A payload as a control record, or nothing when it is not one.
    static std::optional<AmbervaleTouchEvent> decode(std::span<const std::uint8_t> payload);

    // Appends `message`, or lets it replace the batch's last message when
    // both are the same kind of pointer motion.
    static void coalesce(std::vector<AmbervaleTouchEvent>& batch, AmbervaleTouchEvent message);

private:
    Bytes buffer_;
    bool refused_ = false;
};

}  // namespace velto
