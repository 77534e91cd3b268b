#include "CodeSigningIdentities.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <sstream>

namespace velto::security {
namespace {

std::string trimmedRight(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    return text;
}

// A name is printed between double quotes on one line: a control character
// or a quote in a certificate's subject must not end either early.
std::string printableName(std::string name) {
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"') c = ' ';
    }
    return name;
}

std::string commonName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return {};
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

bool signsCodeNow(X509* certificate) {
    const bool hasUsage = (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0;
    if (!hasUsage || (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) == 0) return false;
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

std::string sha1Hex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace

std::vector<std::string> nicknamesWithKey(const std::string& certutilListing) {
    std::vector<std::string> nicknames;
    std::istringstream lines(certutilListing);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmedRight(line);
        const auto split = line.find_last_of(" \t");
        if (split == std::string::npos) continue;
        const std::string trust = line.substr(split + 1);
        // Trust is three comma-separated flag sets ("u,u,u"); the header
        // lines have no commas there.
        if (trust.find(',') == std::string::npos || trust.find('u') == std::string::npos) continue;
        const std::string nickname = trimmedRight(line.substr(0, split));
        if (!nickname.empty()) nicknames.push_back(nickname);
    }
    return nicknames;
}

std::vector<CodeSigningIdentity> codeSigningIdentities(const std::string& pem, const std::string& nickname) {
    std::vector<CodeSigningIdentity> identities;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return identities;
    while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, decltype(&X509_free)> certificate(raw, X509_free);
        if (!signsCodeNow(certificate.get())) continue;
        const std::string name = commonName(certificate.get());
        identities.push_back({sha1Hex(certificate.get()), printableName(name.empty() ? nickname : name)});
    }
    return identities;
}

std::string identityListing(const std::vector<CodeSigningIdentity>& identities) {
    std::string text;
    for (std::size_t i = 0; i < identities.size(); ++i) {
        text += "  " + std::to_string(i + 1) + ") " + identities[i].sha1 + " \"" + identities[i].name + "\"\n";
    }
    text += "     " + std::to_string(identities.size()) + " valid identities found\n";
    return text;
}

}  // namespace velto::security
