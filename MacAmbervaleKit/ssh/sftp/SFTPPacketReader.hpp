#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velto {

// Reads the fields of one SFTP packet body (big-endian integers and
// length-prefixed strings) without copying. A field that runs past the end
// throws SFTPError of kind badMessage.
class SFTPPacketReader {
public:
    explicit SFTPPacketReader(std::string_view body) : body_(body) {}

    std::uint8_t byte();
    std::uint32_t uint32();
    std::uint64_t uint64();
    // A view into the packet; valid as long as the packet's bytes are.
    std::string_view string();

    std::size_t remaining() const noexcept { return body_.size() - position_; }

private:
    std::string_view take(std::size_t count);

    std::string_view body_;
    std::size_t position_ = 0;
};

}  // namespace velto
