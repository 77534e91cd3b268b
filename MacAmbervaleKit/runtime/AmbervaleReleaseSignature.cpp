#include "MacAmbervaleKit/runtime/AmbervaleReleaseSignature.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"

namespace velto::AmbervaleReleaseSignature {
namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw IAmbervaleUpdater::UpdateError::verificationFailed("assinatura inválida (" + why + ")");
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key readKey(const std::filesystem::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (!file) refuse("chave de atualização ausente no pacote instalado");
    Key key(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) refuse("chave de atualização ilegível");
    return key;
}

// The archive, mapped read-only: Ed25519 signs the whole message at once,
// and a release is too large to copy into memory for that.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) refuse("arquivo baixado ilegível");
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            refuse("arquivo baixado ilegível");
        }
        size_ = static_cast<std::size_t>(info.st_size);
        if (size_ > 0) {
            data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (data_ == MAP_FAILED) data_ = nullptr;
        }
        ::close(fd);
        if (size_ > 0 && !data_) refuse("arquivo baixado ilegível");
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* bytes() const { return static_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

void verify(const std::filesystem::path& publicKeyPEM, const std::filesystem::path& archive,
            const std::string& signature) {
    if (signature.size() != kSignatureSize) refuse("assinatura com tamanho errado");
    const Key key = readKey(publicKeyPEM);
    const MappedFile file(archive);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        refuse("verificação indisponível");
    }
    static const unsigned char empty = 0;
    const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(), file.size() ? file.bytes() : &empty, file.size());
    if (verdict != 1) refuse("a assinatura não confere com a chave do pacote instalado");
}

}  // namespace velto::AmbervaleReleaseSignature
