#include "MacAmbervaleKit/device/ScreenRecordingPermissionError.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

bool isScreenRecordingPermissionError(const std::string& domain, std::int64_t code, const std::string& description) {
    const std::string lowerDomain = UnicodeText::lowercased(domain);
    const bool captureDomain =
        contains(lowerDomain, "screencapture") || contains(lowerDomain, "scstream") || contains(lowerDomain, "tcc");
    if (captureDomain && (code == -3801 || code == -3802 || code == 1002)) return true;
    const std::string words = UnicodeText::lowercased(description);
    return contains(words, "screen recording") &&
           (contains(words, "permission") || contains(words, "not authorized") || contains(words, "denied"));
}

}  // namespace velto
