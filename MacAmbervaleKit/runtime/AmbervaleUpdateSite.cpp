#include "MacAmbervaleKit/runtime/AmbervaleUpdateSite.hpp"

#include "protocol/http/HTTPURL.hpp"

namespace velto::AmbervaleUpdateSite {

std::string name() { return VELTO_SITE_NAME; }

std::string downloadPage() { return VELTO_DOWNLOAD_PAGE; }

std::string changelogPage() { return "https://" + name() + "/en/changelog"; }

std::optional<std::string> browsableAddress(const std::string& text) {
    const auto url = HTTPURL::parse(text);
    if (!url) return std::nullopt;
    if (url->scheme == "https" || (url->scheme == "http" && url->isLoopbackHost())) return url->text;
    return std::nullopt;
}

}  // namespace velto::AmbervaleUpdateSite
