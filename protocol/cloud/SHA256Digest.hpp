#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velto {

// SHA-256 written as 64 lower-case hexadecimal digits, the form release
// checksums are published in. Fed in pieces, so a download is hashed while it
// is written instead of being held in memory.
class SHA256Digest {
public:
    SHA256Digest();
    ~SHA256Digest();
    SHA256Digest(const SHA256Digest&) = delete;
    SHA256Digest& operator=(const SHA256Digest&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string finalHex();

    static std::string hex(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace velto
