#pragma once

#include <filesystem>
#include <string>

namespace velto {

// The detached Ed25519 signature of a release's manifest: 64 bytes over the
// manifest's exact bytes, as `openssl pkeyutl -sign -rawin` writes them,
// checked against the public key that the installed bundle carries
// ("update-key.pem").
namespace AmbervaleReleaseSignature {

constexpr std::size_t kSignatureSize = 64;

// Throws the updater's verificationFailed, "assinatura inválida (<why>)",
// when the key cannot be read, is not Ed25519, or the signature does not
// match the message.
void verify(const std::filesystem::path& publicKeyPEM, const std::string& message, const std::string& signature);

}  // namespace AmbervaleReleaseSignature
}  // namespace velto
