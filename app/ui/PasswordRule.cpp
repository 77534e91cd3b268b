#include "app/ui/PasswordRule.hpp"

#include <utf8proc.h>

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

bool isLetter(utf8proc_category_t category) {
    switch (category) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool passwordMeetsRule(const std::string& password) {
    if (UnicodeText::characterCount(password) < 10) return false;
    bool letter = false;
    bool digit = false;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(password.data());
    std::size_t at = 0;
    while (at < password.size() && !(letter && digit)) {
        utf8proc_int32_t scalar = -1;
        const auto used = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(password.size() - at), &scalar);
        if (used <= 0) {
            // A broken byte is no letter and no digit.
            ++at;
            continue;
        }
        at += static_cast<std::size_t>(used);
        const auto category = utf8proc_category(scalar);
        letter = letter || isLetter(category);
        digit = digit || category == UTF8PROC_CATEGORY_ND;
    }
    return letter && digit;
}

}  // namespace velto
