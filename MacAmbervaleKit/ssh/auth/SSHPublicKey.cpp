#include "MacAmbervaleKit/ssh/auth/SSHPublicKey.hpp"

#include <libssh/libssh.h>

#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "protocol/wire/Base64.hpp"

namespace velto {
namespace {

std::shared_ptr<ssh_key_struct> adopt(ssh_key key) { return {key, [](ssh_key k) { libssh().ssh_key_free(k); }}; }

// The key type the blob names in its first field.
std::optional<std::string> blobKeyType(const std::vector<std::uint8_t>& blob) {
    if (blob.size() < 4) return std::nullopt;
    std::size_t length = (std::size_t{blob[0]} << 24) | (std::size_t{blob[1]} << 16) | (std::size_t{blob[2]} << 8) |
                         std::size_t{blob[3]};
    if (length > blob.size() - 4) return std::nullopt;
    return std::string(blob.begin() + 4, blob.begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

bool isCertificateType(std::string_view keyType) {
    return keyType.find("-cert-v01@openssh.com") != std::string_view::npos;
}

}  // namespace

std::optional<SSHPublicKey> SSHPublicKey::fromOpenSSH(std::string_view keyType, std::string_view base64Blob) {
    const std::string type(keyType);
    if (isCertificateType(type)) return std::nullopt;
    auto blob = Base64::decode(base64Blob);
    if (!blob || blobKeyType(*blob) != type) return std::nullopt;
    const enum ssh_keytypes_e engineType = libssh().ssh_key_type_from_name(type.c_str());
    if (engineType == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
    ssh_key key = nullptr;
    const std::string base64(base64Blob);
    if (libssh().ssh_pki_import_pubkey_base64(base64.c_str(), engineType, &key) != SSH_OK || key == nullptr) {
        return std::nullopt;
    }
    return SSHPublicKey(adopt(key));
}

std::optional<SSHPublicKey> SSHPublicKey::copyOf(ssh_key_struct* key) {
    if (key == nullptr) return std::nullopt;
    ssh_key copy = nullptr;
    if (libssh().ssh_key_is_private(key)) {
        if (libssh().ssh_pki_export_privkey_to_pubkey(key, &copy) != SSH_OK) return std::nullopt;
    } else {
        copy = libssh().ssh_key_dup(key);
    }
    if (copy == nullptr) return std::nullopt;
    return SSHPublicKey(adopt(copy));
}

bool SSHPublicKey::matches(ssh_key_struct* other) const {
    return other != nullptr && libssh().ssh_key_cmp(key_.get(), other, SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace velto
