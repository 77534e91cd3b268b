#include "MacAmbervaleKit/ssh/auth/Ed25519HostKey.hpp"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/UUIDString.hpp"

namespace velto {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndMarker = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::size_t kCipherBlockSize = 8;  // the block size of cipher "none"

using Bytes = std::vector<std::uint8_t>;

// Wipes secret bytes when the buffer holding them goes away.
struct SecretBytes {
    Bytes bytes;
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

void putU32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putString(Bytes& out, const std::uint8_t* data, std::size_t size) {
    putU32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), data, data + size);
}

void putString(Bytes& out, std::string_view text) {
    putString(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void putString(Bytes& out, const Bytes& bytes) { putString(out, bytes.data(), bytes.size()); }

// A cursor over SSH wire fields; every read fails cleanly past the end.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : bytes_(bytes) {}

    std::optional<std::uint32_t> u32() {
        if (bytes_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
        pos_ += 4;
        return value;
    }

    std::optional<Bytes> string() {
        auto length = u32();
        if (!length || bytes_.size() - pos_ < *length) return std::nullopt;
        Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + *length));
        pos_ += *length;
        return out;
    }

    bool literal(std::string_view expected) {
        if (bytes_.size() - pos_ < expected.size()) return false;
        bool same = std::equal(expected.begin(), expected.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
        pos_ += expected.size();
        return same;
    }

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::optional<std::uint8_t> byte() {
        if (pos_ >= bytes_.size()) return std::nullopt;
        return bytes_[pos_++];
    }

private:
    const Bytes& bytes_;
    std::size_t pos_ = 0;
};

bool equalsText(const Bytes& bytes, std::string_view text) {
    return bytes.size() == text.size() && std::equal(text.begin(), text.end(), bytes.begin(), [](char a, std::uint8_t b) {
               return static_cast<std::uint8_t>(a) == b;
           });
}

// PEM bodies come wrapped in lines.
std::optional<Bytes> unbase64(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
    }
    return Base64::decode(compact);
}

Bytes publicKeyBlob(const Ed25519HostKey::PublicKey& publicKey) {
    Bytes blob;
    putString(blob, kKeyType);
    putString(blob, publicKey.data(), publicKey.size());
    return blob;
}

std::optional<Ed25519HostKey::PublicKey> derivePublicKey(const Ed25519HostKey::Seed& seed) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    if (!key) return std::nullopt;
    Ed25519HostKey::PublicKey publicKey{};
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 || length != publicKey.size()) {
        return std::nullopt;
    }
    return publicKey;
}

std::optional<std::string_view> bodyBetweenMarkers(std::string_view text) {
    auto begin = text.find(kBeginMarker);
    auto end = text.find(kEndMarker);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
    begin += kBeginMarker.size();
    return text.substr(begin, end - begin);
}

// The private section: two equal check words, the key, the comment, padding 1, 2, 3, ...
std::optional<Ed25519HostKey::Seed> parsePrivateSection(const Bytes& section,
                                                        const Ed25519HostKey::PublicKey& publicKey) {
    if (section.size() % kCipherBlockSize != 0) return std::nullopt;
    Reader reader(section);
    auto check1 = reader.u32();
    auto check2 = reader.u32();
    if (!check1 || !check2 || *check1 != *check2) return std::nullopt;
    auto type = reader.string();
    auto publicPart = reader.string();
    SecretBytes secret{reader.string().value_or(Bytes{})};
    auto comment = reader.string();
    if (!type || !equalsText(*type, kKeyType) || !publicPart || !comment) return std::nullopt;
    if (publicPart->size() != 32 || secret.bytes.size() != 64) return std::nullopt;
    if (!std::equal(publicKey.begin(), publicKey.end(), publicPart->begin())) return std::nullopt;
    if (!std::equal(publicKey.begin(), publicKey.end(), secret.bytes.begin() + 32)) return std::nullopt;
    for (std::uint8_t expected = 1; reader.remaining() > 0; ++expected) {
        if (reader.byte() != expected) return std::nullopt;
    }
    Ed25519HostKey::Seed seed{};
    std::copy(secret.bytes.begin(), secret.bytes.begin() + 32, seed.begin());
    return seed;
}

}  // namespace

Ed25519HostKey::~Ed25519HostKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Ed25519HostKey Ed25519HostKey::generate() {
    Seed seed{};
    secureRandomBytes(seed.data(), seed.size());
    auto publicKey = derivePublicKey(seed);
    if (!publicKey) throw std::runtime_error("Ed25519 key generation failed");
    Ed25519HostKey key(seed, *publicKey);
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
}

std::optional<Ed25519HostKey> Ed25519HostKey::fromOpenSSHPrivateKey(std::string_view text) {
    auto body = bodyBetweenMarkers(text);
    if (!body) return std::nullopt;
    auto decoded = unbase64(*body);
    if (!decoded) return std::nullopt;
    SecretBytes bytes{std::move(*decoded)};
    Reader reader(bytes.bytes);
    if (!reader.literal(kMagic)) return std::nullopt;
    auto cipher = reader.string();
    auto kdf = reader.string();
    auto kdfOptions = reader.string();
    auto keyCount = reader.u32();
    if (!cipher || !equalsText(*cipher, "none") || !kdf || !equalsText(*kdf, "none") || !kdfOptions ||
        !kdfOptions->empty() || keyCount != 1u) {
        return std::nullopt;
    }
    auto publicBlob = reader.string();
    SecretBytes section{reader.string().value_or(Bytes{})};
    if (!publicBlob || section.bytes.empty() || reader.remaining() != 0) return std::nullopt;
    Reader blobReader(*publicBlob);
    auto blobType = blobReader.string();
    auto blobKey = blobReader.string();
    if (!blobType || !equalsText(*blobType, kKeyType) || !blobKey || blobKey->size() != 32) return std::nullopt;
    PublicKey publicKey{};
    std::copy(blobKey->begin(), blobKey->end(), publicKey.begin());
    auto seed = parsePrivateSection(section.bytes, publicKey);
    if (!seed || derivePublicKey(*seed) != publicKey) return std::nullopt;
    Ed25519HostKey key(*seed, publicKey);
    OPENSSL_cleanse(seed->data(), seed->size());
    return key;
}

std::string Ed25519HostKey::openSSHPrivateKey() const {
    std::uint32_t check = 0;
    secureRandomBytes(&check, sizeof check);
    SecretBytes section;
    putU32(section.bytes, check);
    putU32(section.bytes, check);
    putString(section.bytes, kKeyType);
    putString(section.bytes, publicKey_.data(), publicKey_.size());
    SecretBytes secret;
    secret.bytes.insert(secret.bytes.end(), seed_.begin(), seed_.end());
    secret.bytes.insert(secret.bytes.end(), publicKey_.begin(), publicKey_.end());
    putString(section.bytes, secret.bytes);
    putString(section.bytes, "");
    for (std::uint8_t pad = 1; section.bytes.size() % kCipherBlockSize != 0; ++pad) section.bytes.push_back(pad);

    SecretBytes file;
    file.bytes.insert(file.bytes.end(), kMagic.begin(), kMagic.end());
    putString(file.bytes, "none");
    putString(file.bytes, "none");
    putString(file.bytes, "");
    putU32(file.bytes, 1);
    putString(file.bytes, publicKeyBlob(publicKey_));
    putString(file.bytes, section.bytes);

    std::string text;
    text.append(kBeginMarker).append("\n");
    text.append(Base64::encode(file.bytes)).append("\n");
    text.append(kEndMarker).append("\n");
    return text;
}

std::string Ed25519HostKey::openSSHPublicKeyLine() const {
    return std::string(kKeyType) + " " + Base64::encode(publicKeyBlob(publicKey_));
}

bool Ed25519HostKey::operator==(const Ed25519HostKey& other) const {
    return publicKey_ == other.publicKey_ && CRYPTO_memcmp(seed_.data(), other.seed_.data(), seed_.size()) == 0;
}

ssh_key_struct* Ed25519HostKey::makeEngineKey() const {
    std::string text = openSSHPrivateKey();
    ssh_key key = nullptr;
    int rc = libssh().ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
    OPENSSL_cleanse(text.data(), text.size());
    if (rc != SSH_OK) throw std::runtime_error("the SSH engine refused the host key");
    return key;
}

}  // namespace velto
