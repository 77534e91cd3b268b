#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"

namespace velto {

// Appends one SFTP packet (length, type, fields) to an output buffer. The
// length is filled in by finish(); until then the packet may grow in place,
// so file data can be read straight into it. A writer that goes away
// unfinished (an exception while the reply was built) takes its bytes back.
class SFTPPacketWriter {
public:
    SFTPPacketWriter(std::string& output, SFTPProtocol::PacketType type);
    ~SFTPPacketWriter();
    SFTPPacketWriter(const SFTPPacketWriter&) = delete;
    SFTPPacketWriter& operator=(const SFTPPacketWriter&) = delete;

    SFTPPacketWriter& byte(std::uint8_t value);
    SFTPPacketWriter& uint32(std::uint32_t value);
    SFTPPacketWriter& uint64(std::uint64_t value);
    SFTPPacketWriter& string(std::string_view value);

    // Appends `count` bytes to be filled by the caller and answers where they
    // start; trim(unused) gives back the ones left unfilled at the end.
    char* reserve(std::size_t count);
    void trim(std::size_t unused);

    // Writes the length field. The writer must not be used afterwards.
    void finish();

    // A big-endian 32-bit value at `at`, for fields filled in after reserve().
    static void putUInt32(char* at, std::uint32_t value);

private:
    std::string& output_;
    std::size_t start_;
    bool finished_ = false;
};

}  // namespace velto
