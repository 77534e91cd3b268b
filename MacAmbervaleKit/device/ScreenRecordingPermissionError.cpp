#include "MacAmbervaleKit/device/ScreenRecordingPermissionError.hpp"

#include <array>
#include <string_view>

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

bool mentions(const std::string& text, std::string_view phrase) { return text.find(phrase) != std::string::npos; }

template <std::size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& phrases) {
    for (std::string_view phrase : phrases) {
        if (mentions(text, phrase)) return true;
    }
    return false;
}

bool isRefusalDomainAndCode(const std::string& domain, std::int64_t code) {
    static constexpr std::array<std::string_view, 3> kDomainWords{"screencapture", "scstream", "tcc"};
    const std::string lowerDomain = UnicodeText::lowercased(domain);
    return containsAny(lowerDomain, kDomainWords) && (code == -3801 || code == -3802 || code == 1002);
}

// Phrases that mean a refused right on their own. The Portuguese stems catch
// every ending (autorizado, autorizada, autorização), with and without accent.
constexpr std::array<std::string_view, 9> kRefusalPhrases{
    "tcc",         "not authorized", "not authorised",       "não autoriz",     "nao autoriz",
    "user declined", "user denied",  "declined by the user", "user has denied",
};

// Words that make a mention of screen recording a refusal; "require" also
// stands for required and requires.
constexpr std::array<std::string_view, 5> kScreenRecordingRefusals{"denied", "disabled", "not allowed", "turned off",
                                                                   "require"};

bool isRefusalText(const std::string& text) {
    if (containsAny(text, kRefusalPhrases)) return true;
    if (mentions(text, "screen recording") && containsAny(text, kScreenRecordingRefusals)) return true;
    return mentions(text, "capture") && mentions(text, "not allowed");
}

}  // namespace

bool isScreenRecordingPermissionError(const std::string& domain, std::int64_t code, const std::string& description,
                                      const std::string& failureReason) {
    if (isRefusalDomainAndCode(domain, code)) return true;
    return isRefusalText(UnicodeText::lowercased(description + " " + failureReason));
}

}  // namespace velto
