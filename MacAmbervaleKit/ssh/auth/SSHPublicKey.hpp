#pragma once

#include <memory>
#include <optional>
#include <string_view>

struct ssh_key_struct;

namespace velto {

// One SSH public key as the protocol engine knows it. Copies share the
// engine's key object, which is only ever read after it was parsed.
class SSHPublicKey {
public:
    // A public key in the OpenSSH line form's two fields: the key type and
    // the base64 key blob. None when the blob is not valid base64, names
    // another type than the line, or the engine cannot parse it. Certificates
    // are no plain keys and give none too.
    static std::optional<SSHPublicKey> fromOpenSSH(std::string_view keyType, std::string_view base64Blob);

    // Takes a copy of an engine key (for instance the one a client offers).
    static std::optional<SSHPublicKey> copyOf(ssh_key_struct* key);

    // Whether the engine key holds the same public key.
    bool matches(ssh_key_struct* other) const;
    bool operator==(const SSHPublicKey& other) const { return matches(other.key_.get()); }

    ssh_key_struct* engineKey() const { return key_.get(); }

private:
    explicit SSHPublicKey(std::shared_ptr<ssh_key_struct> key) : key_(std::move(key)) {}
    std::shared_ptr<ssh_key_struct> key_;
};

}  // namespace velto
