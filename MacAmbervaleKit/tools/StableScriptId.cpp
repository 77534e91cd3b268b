#include "MacAmbervaleKit/tools/StableScriptId.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "MacAmbervaleKit/files/PathJail.hpp"

namespace velto {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void feed(EVP_MD_CTX* context, std::string_view bytes) {
    if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

}  // namespace

std::string stableScriptId(const std::string& path, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& workingDirectory) {
    static constexpr char kSeparator[1] = {'\0'};
    const std::string_view separator(kSeparator, 1);
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    feed(context.get(), PathJail::expandTilde(path));
    feed(context.get(), separator);
    for (const auto& argument : arguments) {
        feed(context.get(), argument);
        feed(context.get(), separator);
    }
    feed(context.get(), separator);
    if (workingDirectory) feed(context.get(), *workingDirectory);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "c-";
    for (int i = 0; i < 8; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0x0f];
    }
    return id;
}

}  // namespace velto
