#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"

#include <openssl/crypto.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnbiasedDraw.hpp"

namespace velto::PairingPIN {
namespace {

constexpr std::uint32_t kPINSpace = 1000000;

std::uint32_t secureRandomWord() {
    std::uint32_t word = 0;
    secureRandomBytes(&word, sizeof word);
    return word;
}

bool isNumeric(utf8proc_int32_t codePoint) {
    switch (utf8proc_category(codePoint)) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string randomPIN() { return randomPIN(secureRandomWord); }

std::string randomPIN(const std::function<std::uint32_t()>& draw32) {
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(unbiasedBelow(kPINSpace, draw32)));
    return text;
}

std::optional<std::string> normalizedPIN(std::string_view chosen) {
    std::string kept;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < chosen.size();) {
        utf8proc_int32_t codePoint = -1;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(chosen.data() + pos),
                                       static_cast<utf8proc_ssize_t>(chosen.size() - pos), &codePoint);
        if (length <= 0) {
            ++pos;  // an invalid byte is no digit
            continue;
        }
        if (isNumeric(codePoint)) {
            kept.append(chosen.substr(pos, static_cast<std::size_t>(length)));
            ++count;
        }
        pos += static_cast<std::size_t>(length);
    }
    if (count < 4 || count > 8) return std::nullopt;
    return kept;
}

bool matches(std::string_view pin, std::string_view candidate) {
    if (pin.empty() || candidate.size() != pin.size()) return false;
    // OpenSSL's comparison is written so that the optimiser cannot turn it
    // into an early exit at the first differing byte.
    return CRYPTO_memcmp(pin.data(), candidate.data(), pin.size()) == 0;
}

}  // namespace velto::PairingPIN
