#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace velto {

// The host's Ed25519 signing key and its file form: the OpenSSH private-key
// format ("openssh-key-v1"), unencrypted, one "ssh-ed25519" key with an empty
// comment, its base64 body on a single line between the marker lines.
class Ed25519HostKey {
public:
    using Seed = std::array<std::uint8_t, 32>;
    using PublicKey = std::array<std::uint8_t, 32>;

    // A new key from the system's secure random generator.
    static Ed25519HostKey generate();

    // The key of a file's text; none unless it is exactly one unencrypted
    // Ed25519 key whose public half belongs to its private half.
    static std::optional<Ed25519HostKey> fromOpenSSHPrivateKey(std::string_view text);

    Ed25519HostKey(const Ed25519HostKey& other) = default;
    Ed25519HostKey& operator=(const Ed25519HostKey& other) = default;
    ~Ed25519HostKey();

    std::string openSSHPrivateKey() const;
    // "ssh-ed25519 <base64 blob>", as clients list host keys.
    std::string openSSHPublicKeyLine() const;

    const PublicKey& publicKey() const { return publicKey_; }
    bool operator==(const Ed25519HostKey& other) const;

    // A new engine key holding this private key; the caller frees it.
    ssh_key_struct* makeEngineKey() const;

private:
    Ed25519HostKey(const Seed& seed, const PublicKey& publicKey) : seed_(seed), publicKey_(publicKey) {}

    Seed seed_{};
    PublicKey publicKey_{};
};

}  // namespace velto
