#include "MacAmbervaleKit/ssh/auth/HostKeyStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/DamagedFileAside.hpp"
#include "platform/UniqueFd.hpp"

namespace velto::HostKeyStore {
namespace {

// A host key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kLargestKeyFile = 64 * 1024;

struct ReadKey {
    std::optional<Ed25519HostKey> key;
    bool missing = false;
    std::string problem;  // why a file that is there gave no key
};

ReadKey readHostKey(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return {std::nullopt, true, {}};
        return {std::nullopt, false, std::string("cannot be read: ") + std::strerror(errno)};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            OPENSSL_cleanse(text.data(), text.size());
            return {std::nullopt, false, std::string("cannot be read: ") + std::strerror(errno)};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kLargestKeyFile) break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    auto key = Ed25519HostKey::fromOpenSSHPrivateKey(text);
    const bool empty = text.empty();
    OPENSSL_cleanse(text.data(), text.size());
    if (key) return {std::move(key), false, {}};
    return {std::nullopt, false, empty ? "it is empty" : "it is not one unencrypted Ed25519 private key"};
}

// Said in the log and on standard error: a host that cannot keep its key
// changes its fingerprint at every start, and its log may be unwritable too.
void warn(const std::string& message) {
    AmbervaleFileLogger::logLineSync(message, "ssh");
    std::fprintf(stderr, "%s\n", message.c_str());
}

// Moves a damaged key file out of the way before a new key is written over
// its name. False when it stays where it is.
bool keepDamagedFile(const std::filesystem::path& file, const std::string& problem) {
    const auto aside = DamagedFileAside::setAsideNow(file);
    using Outcome = DamagedFileAside::SetAside::Outcome;
    if (aside.outcome == Outcome::failed) {
        warn("SSH host key " + file.string() + " is unusable (" + problem + ") and could not be kept aside as " +
             aside.keptAs + " (" + std::strerror(aside.error) + "); it is left as it is and this run serves a new "
             "key that is not saved: clients will see a changed host key");
        return false;
    }
    if (aside.outcome == Outcome::kept) {
        warn("SSH host key " + file.string() + " is unusable (" + problem + "); kept as " + aside.keptAs +
             "; a new host key is made: clients will see a changed host key");
    }
    return true;
}

}  // namespace

Ed25519HostKey loadOrCreate(const std::filesystem::path& file) {
    ReadKey read = readHostKey(file);
    if (read.key) return *read.key;
    const bool mayWrite = read.missing || keepDamagedFile(file, read.problem);
    auto key = Ed25519HostKey::generate();
    if (!mayWrite) return key;
    std::string text = key.openSSHPrivateKey();
    try {
        AtomicFile::write(file, text, 0600);
    } catch (const Error& error) {
        warn("SSH host key could not be saved to " + file.string() + " (" + error.message() +
             "): this run serves a key that is not kept, so every start shows clients a new host key");
    }
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

}  // namespace velto::HostKeyStore
