#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velto {

// An Ed25519 public key built from its 32 raw bytes, checking signatures
// through OpenSSL (EVP_DigestVerify, the one-shot form Ed25519 requires).
class Ed25519PublicKey {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kSignatureSize = 64;

    // Throws velto::Error (domain "Ed25519") when the bytes are not 32 long
    // or OpenSSL refuses to make a key of them.
    explicit Ed25519PublicKey(std::span<const std::uint8_t> raw);
    ~Ed25519PublicKey();
    Ed25519PublicKey(const Ed25519PublicKey&) = delete;
    Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;

    // Whether `signature` signs `message` under this key; a signature of
    // any length other than 64 bytes is simply invalid.
    bool isValidSignature(std::span<const std::uint8_t> signature, std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

}  // namespace velto
