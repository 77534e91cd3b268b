#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// An absolute URL taken apart by libcurl's URL parser, the same parser that
// later sends requests to it, so what is checked here is what is contacted.
// Any scheme is accepted; the caller decides which ones it allows.
class CloudURL {
public:
    // None when the text is not an absolute URL with a scheme and a host.
    static std::optional<CloudURL> parse(std::string_view text);

    CloudURL(const CloudURL& other);
    CloudURL& operator=(const CloudURL& other);
    CloudURL(CloudURL&&) noexcept;
    CloudURL& operator=(CloudURL&&) noexcept;
    ~CloudURL();

    // Lower-cased.
    std::string scheme() const;
    // As written; an IPv6 literal keeps its brackets.
    std::string host() const;
    // "127.0.0.1", "localhost" or "::1", in any case.
    bool hasLoopbackHost() const;

    // Each returns false when libcurl refuses the new part.
    bool setScheme(const std::string& scheme);
    bool setPath(const std::string& path);
    bool removeQueryAndFragment();
    // The reference (absolute, or relative like a link in a page) made
    // absolute against this URL; none when libcurl refuses it.
    std::optional<CloudURL> resolved(const std::string& reference) const;

    // The whole URL; none when it cannot be formed.
    std::optional<std::string> text() const;

private:
    struct Handle;
    explicit CloudURL(std::unique_ptr<Handle> handle);
    std::optional<std::string> part(int which) const;

    std::unique_ptr<Handle> handle_;
};

// A text as one URL query value: every byte but A-Z, a-z, 0-9, "-", ".", "_"
// and "~" percent-encoded, so no value can end its item or start another.
std::string urlQueryValue(std::string_view text);

}  // namespace velto
