#include "MacAmbervaleKit/ssh/auth/HostKeyStore.hpp"

#include <openssl/crypto.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/AtomicFile.hpp"

namespace velto::HostKeyStore {
namespace {

std::optional<Ed25519HostKey> readHostKey(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    auto key = Ed25519HostKey::fromOpenSSHPrivateKey(text);
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

}  // namespace

Ed25519HostKey loadOrCreate(const std::filesystem::path& file) {
    if (auto key = readHostKey(file)) return *key;
    auto key = Ed25519HostKey::generate();
    std::string text = key.openSSHPrivateKey();
    try {
        AtomicFile::write(file, text, 0600);
    } catch (const Error& error) {
        AmbervaleFileLogger::logLine("SSH host key write failed: " + error.message(), "ssh");
    }
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

}  // namespace velto::HostKeyStore
