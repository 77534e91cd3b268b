#include "MacAmbervaleKit/runtime/AmbervaleReleaseSignature.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"

namespace velto::AmbervaleReleaseSignature {
namespace {

[[noreturn]] void refuseSignature(const std::string& why) {
    throw IAmbervaleUpdater::UpdateError::verificationFailed("assinatura inválida (" + why + ")");
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key readKey(const std::filesystem::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file) refuseSignature("chave de atualização ausente no pacote instalado");
    Key key(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) refuseSignature("chave de atualização ilegível");
    return key;
}

}  // namespace

void verify(const std::filesystem::path& publicKeyPEM, const std::string& message, const std::string& signature) {
    if (signature.size() != kSignatureSize) refuseSignature("assinatura com tamanho errado");
    const Key key = readKey(publicKeyPEM);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        refuseSignature("verificação indisponível");
    }
    static const unsigned char empty = 0;
    const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(),
                                         message.empty() ? &empty : reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size());
    if (verdict != 1) refuseSignature("a assinatura não confere com a chave do pacote instalado");
}

}  // namespace velto::AmbervaleReleaseSignature
