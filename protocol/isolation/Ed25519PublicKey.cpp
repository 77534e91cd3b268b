#include "protocol/isolation/Ed25519PublicKey.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "protocol/wire/Error.hpp"

namespace velto {

struct Ed25519PublicKey::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

}  // namespace

Ed25519PublicKey::Ed25519PublicKey(std::span<const std::uint8_t> raw) : key_(std::make_unique<Key>()) {
    if (raw.size() != kKeySize) throw Error("Ed25519", 1, "an Ed25519 public key is 32 bytes");
    key_->pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (key_->pkey == nullptr) {
        ERR_clear_error();
        throw Error("Ed25519", 2, "the Ed25519 public key was refused");
    }
}

Ed25519PublicKey::~Ed25519PublicKey() = default;

bool Ed25519PublicKey::isValidSignature(std::span<const std::uint8_t> signature, std::string_view message) const {
    if (signature.size() != kSignatureSize) return false;
    DigestContext digest;
    if (digest.context == nullptr) throw Error("Ed25519", 3, "out of memory");
    bool valid = EVP_DigestVerifyInit(digest.context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                 EVP_DigestVerify(digest.context, signature.data(), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // A refused signature leaves an entry on the thread's error queue.
    if (!valid) ERR_clear_error();
    return valid;
}

}  // namespace velto
