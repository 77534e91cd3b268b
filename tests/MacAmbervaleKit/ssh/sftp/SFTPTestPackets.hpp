#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::test {

// The client side of the protocol written out by hand, independent of the
// server's own codec: requests are built byte by byte.
inline std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}
inline std::string u64(std::uint64_t value) {
    return u32(static_cast<std::uint32_t>(value >> 32)) + u32(static_cast<std::uint32_t>(value));
}
inline std::string str(const std::string& value) { return u32(static_cast<std::uint32_t>(value.size())) + value; }
// A big-endian 32-bit field from the first four bytes of bytes.
inline std::uint32_t parseU32(const std::string& bytes) {
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index) value = (value << 8) | static_cast<unsigned char>(bytes.at(index));
    return value;
}
inline std::string packet(std::uint8_t type, const std::string& body) {
    return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}
// The server's whole answer to INIT: version 3 and its extensions, the
// limits request, the file system statistics by path and by handle, the
// replacing rename, hard links and fsync.
inline std::string versionReply() {
    return packet(2, u32(3) + str("limits@openssh.com") + str("1") + str("statvfs@openssh.com") + str("2") +
                         str("fstatvfs@openssh.com") + str("2") + str("posix-rename@openssh.com") + str("1") +
                         str("hardlink@openssh.com") + str("1") + str("fsync@openssh.com") + str("1"));
}

}  // namespace velto::test
