#include "MacAmbervaleKit/ssh/sftp/SFTPPacketReader.hpp"

#include "MacAmbervaleKit/ssh/sftp/SFTPError.hpp"

namespace velto {

std::string_view SFTPPacketReader::take(std::size_t count) {
    if (count > remaining()) throw SFTPError(SFTPError::Kind::badMessage, "truncated packet");
    std::string_view field = body_.substr(position_, count);
    position_ += count;
    return field;
}

std::uint8_t SFTPPacketReader::byte() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint32_t SFTPPacketReader::uint32() {
    std::string_view field = take(4);
    std::uint32_t value = 0;
    for (char c : field) value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

std::uint64_t SFTPPacketReader::uint64() {
    std::uint64_t high = uint32();
    return (high << 32) | uint32();
}

std::string_view SFTPPacketReader::string() { return take(uint32()); }

}  // namespace velto
