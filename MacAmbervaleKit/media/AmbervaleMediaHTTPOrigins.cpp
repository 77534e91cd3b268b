#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleMediaHTTPOrigins {
namespace {

std::vector<std::string> normalizedList(const std::vector<std::string>& origins) {
    std::vector<std::string> out;
    for (const auto& origin : origins) {
        std::string normalized = normalizeOrigin(origin);
        if (!normalized.empty()) out.push_back(std::move(normalized));
    }
    return out;
}

}  // namespace

const std::vector<std::string>& defaultOrigins() {
    static const std::vector<std::string> origins{"https://app.velto.dev", "https://ide.velto.dev"};
    return origins;
}

std::string normalizeOrigin(std::string_view origin) {
    std::string text = UnicodeText::lowercased(UnicodeText::trimmed(std::string(origin)));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> allowedOrigins(const IUserDefaults& defaults) {
    const auto stored = defaults.strings(settingsKey);
    if (!stored) return defaultOrigins();
    auto origins = normalizedList(*stored);
    return origins.empty() ? defaultOrigins() : origins;
}

void setAllowedOrigins(IUserDefaults& defaults, const std::vector<std::string>& origins) {
    const auto normalized = normalizedList(origins);
    try {
        if (normalized == defaultOrigins()) {
            defaults.remove(settingsKey);
        } else {
            defaults.setStrings(settingsKey, normalized);
        }
    } catch (const Error&) {
    }
}

}  // namespace velto::AmbervaleMediaHTTPOrigins
