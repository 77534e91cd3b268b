#include "protocol/cloud/CloudURL.hpp"

#include <curl/curl.h>

#include "protocol/wire/UnicodeText.hpp"

namespace velto {

struct CloudURL::Handle {
    CURLU* url;
    explicit Handle(CURLU* u) : url(u) {}
    ~Handle() { curl_url_cleanup(url); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

namespace {

// Schemes libcurl has no protocol for (ws and wss in builds without
// WebSocket support) are still URLs here.
constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

CloudURL::CloudURL(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
CloudURL::CloudURL(const CloudURL& other) : handle_(std::make_unique<Handle>(curl_url_dup(other.handle_->url))) {}
CloudURL& CloudURL::operator=(const CloudURL& other) {
    if (this != &other) handle_ = std::make_unique<Handle>(curl_url_dup(other.handle_->url));
    return *this;
}
CloudURL::CloudURL(CloudURL&&) noexcept = default;
CloudURL& CloudURL::operator=(CloudURL&&) noexcept = default;
CloudURL::~CloudURL() = default;

std::optional<CloudURL> CloudURL::parse(std::string_view text) {
    CURLU* raw = curl_url();
    if (!raw) return std::nullopt;
    auto handle = std::make_unique<Handle>(raw);
    const std::string copy(text);  // libcurl needs a terminated string
    if (copy.size() != text.size() || curl_url_set(raw, CURLUPART_URL, copy.c_str(), kFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    CloudURL url(std::move(handle));
    if (!url.part(CURLUPART_SCHEME) || url.host().empty()) return std::nullopt;
    return url;
}

std::optional<std::string> CloudURL::part(int which) const {
    char* out = nullptr;
    if (curl_url_get(handle_->url, static_cast<CURLUPart>(which), &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string value(out);
    curl_free(out);
    return value;
}

std::string CloudURL::scheme() const {
    return UnicodeText::lowercased(part(CURLUPART_SCHEME).value_or(""));
}

std::string CloudURL::host() const { return part(CURLUPART_HOST).value_or(""); }

bool CloudURL::hasLoopbackHost() const {
    const std::string host = UnicodeText::lowercased(this->host());
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool CloudURL::setScheme(const std::string& scheme) {
    return curl_url_set(handle_->url, CURLUPART_SCHEME, scheme.c_str(), kFlags) == CURLUE_OK;
}

bool CloudURL::setPath(const std::string& path) {
    return curl_url_set(handle_->url, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
}

bool CloudURL::removeQueryAndFragment() {
    return curl_url_set(handle_->url, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
           curl_url_set(handle_->url, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK;
}

std::optional<CloudURL> CloudURL::resolved(const std::string& reference) const {
    CloudURL out = *this;
    if (curl_url_set(out.handle_->url, CURLUPART_URL, reference.c_str(), kFlags) != CURLUE_OK) return std::nullopt;
    if (!out.part(CURLUPART_SCHEME) || out.host().empty()) return std::nullopt;
    return out;
}

std::optional<std::string> CloudURL::text() const { return part(CURLUPART_URL); }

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
