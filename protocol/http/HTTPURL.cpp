#include "protocol/http/HTTPURL.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velto {
namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct URLHandleFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::optional<HTTPURL> HTTPURL::parse(std::string_view text) {
    // libcurl forgives "https:/host" and "https:///host"; a configured address
    // must say what it means, so an authority is required after "://".
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator + 3 >= text.size() || text[separator + 3] == '/') {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, URLHandleFree> url(curl_url());
    if (!url) return std::nullopt;
    const std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    // Unknown schemes have no default port; their port stays empty.
    auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return HTTPURL{lowered(std::move(*scheme)), lowered(std::move(*host)), port.value_or("")};
}

bool HTTPURL::isLoopbackHost() const { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace velto
