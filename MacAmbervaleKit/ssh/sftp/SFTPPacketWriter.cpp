#include "MacAmbervaleKit/ssh/sftp/SFTPPacketWriter.hpp"

namespace velto {

void SFTPPacketWriter::putUInt32(char* at, std::uint32_t value) {
    at[0] = static_cast<char>(value >> 24);
    at[1] = static_cast<char>(value >> 16);
    at[2] = static_cast<char>(value >> 8);
    at[3] = static_cast<char>(value);
}

SFTPPacketWriter::SFTPPacketWriter(std::string& output, SFTPProtocol::PacketType type)
    : output_(output), start_(output.size()) {
    output_.append(4, '\0');
    byte(static_cast<std::uint8_t>(type));
}

SFTPPacketWriter::~SFTPPacketWriter() {
    if (!finished_) output_.resize(start_);
}

SFTPPacketWriter& SFTPPacketWriter::byte(std::uint8_t value) {
    output_.push_back(static_cast<char>(value));
    return *this;
}

SFTPPacketWriter& SFTPPacketWriter::uint32(std::uint32_t value) {
    putUInt32(reserve(4), value);
    return *this;
}

SFTPPacketWriter& SFTPPacketWriter::uint64(std::uint64_t value) {
    uint32(static_cast<std::uint32_t>(value >> 32));
    return uint32(static_cast<std::uint32_t>(value));
}

SFTPPacketWriter& SFTPPacketWriter::string(std::string_view value) {
    uint32(static_cast<std::uint32_t>(value.size()));
    output_.append(value);
    return *this;
}

char* SFTPPacketWriter::reserve(std::size_t count) {
    std::size_t at = output_.size();
    output_.resize(at + count);
    return output_.data() + at;
}

void SFTPPacketWriter::trim(std::size_t unused) { output_.resize(output_.size() - unused); }

void SFTPPacketWriter::finish() {
    finished_ = true;
    putUInt32(output_.data() + start_, static_cast<std::uint32_t>(output_.size() - start_ - 4));
}

}  // namespace velto
