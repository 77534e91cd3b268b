#include "protocol/http/HTTPURL.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "protocol/http/CurlLibrary.hpp"

namespace velto {
namespace {

// Schemes libcurl has no protocol for (ws and wss in builds without
// WebSocket support) are still URLs here.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct URLHandleFree {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleFree>;

// A handle holding the text, or none when libcurl refuses it.
URLHandle handleFor(std::string_view text) {
    URLHandle url(curl().url());
    if (!url) return nullptr;
    const std::string owned(text);  // libcurl needs a terminated string
    if (owned.size() != text.size() || curl().url_set(url.get(), CURLUPART_URL, owned.c_str(), kFlags) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl().url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl().free(text);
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
    const URLHandle url = handleFor(text);
    if (!url) return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    auto whole = part(url.get(), CURLUPART_URL);
    if (!scheme || !host || host->empty() || !whole) return std::nullopt;
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    // Unknown schemes have no default port; their port stays empty.
    auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return HTTPURL{lowered(std::move(*scheme)), lowered(std::move(*host)), port.value_or(""), std::move(*whole)};
}

bool HTTPURL::isLoopbackHost() const { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

std::optional<std::string> HTTPURL::rebuilt(const std::string& newScheme, const std::string& path) const {
    const URLHandle url = handleFor(text);
    if (!url || curl().url_set(url.get(), CURLUPART_SCHEME, newScheme.c_str(), kFlags) != CURLUE_OK ||
        curl().url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl().url_set(url.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl().url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return part(url.get(), CURLUPART_URL);
}

std::optional<HTTPURL> HTTPURL::appendingPathComponent(std::string_view component) const {
    const URLHandle url = handleFor(text);
    if (!url) return std::nullopt;
    std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    if (curl().url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto whole = part(url.get(), CURLUPART_URL);
    if (!whole) return std::nullopt;
    return parse(*whole);
}

std::optional<HTTPURL> HTTPURL::resolve(std::string_view reference) const {
    const URLHandle url = handleFor(text);
    if (!url) return std::nullopt;
    const std::string owned(reference);
    if (owned.size() != reference.size() || curl().url_set(url.get(), CURLUPART_URL, owned.c_str(), kFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto whole = part(url.get(), CURLUPART_URL);
    if (!whole) return std::nullopt;
    return parse(*whole);
}

std::string urlQueryValue(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    return out;
}

}  // namespace velto
