#include "MacAmbervaleKit/tools/MCPStandardErrorLog.hpp"

#include <algorithm>

#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// Beyond this, a line without an end is shown in part rather than held.
constexpr std::size_t kLongestHeldLine = 64 * 1024;

}  // namespace

MCPStandardErrorLog::MCPStandardErrorLog(std::vector<std::string> secrets, std::size_t maxCharacters, Sink sink)
    : maxCharacters_(std::max<std::size_t>(maxCharacters, 1)), sink_(std::move(sink)) {
    for (auto& secret : secrets) {
        if (!secret.empty()) secrets_.push_back(std::move(secret));
    }
}

std::string MCPStandardErrorLog::redacted(std::string text, const std::vector<std::string>& secrets) {
    // Longest first, so a secret that contains another is hidden whole.
    std::vector<std::string> ordered(secrets);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    static const std::string mark = "<redacted>";
    for (const auto& secret : ordered) {
        if (secret.empty()) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size())) {
            text.replace(at, secret.size(), mark);
        }
    }
    return text;
}

void MCPStandardErrorLog::take(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
        showRedacted(redacted(pending_.substr(start, end - start), secrets_));
        start = end + 1;
    }
    pending_.erase(0, start);
    if (pending_.size() > kLongestHeldLine) flush();
}

void MCPStandardErrorLog::flush() {
    // Secrets wholly inside are hidden first, so the tail kept back can only
    // be the start of one that is still being written.
    std::string text = redacted(std::move(pending_), secrets_);
    const std::size_t kept = secretPrefixAtEnd(text);
    pending_ = text.substr(text.size() - kept);
    text.resize(text.size() - kept);
    showRedacted(std::move(text));
}

void MCPStandardErrorLog::finish() {
    std::string text = redacted(std::move(pending_), secrets_);
    pending_.clear();
    if (const std::size_t kept = secretPrefixAtEnd(text)) text.replace(text.size() - kept, kept, "<redacted>");
    showRedacted(std::move(text));
}

void MCPStandardErrorLog::showRedacted(std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || !isValidUTF8(text)) return;
    for (std::string_view rest = text; !rest.empty();) {
        const std::string piece = UnicodeText::characterPrefix(rest, maxCharacters_);
        if (piece.empty()) break;
        rest.remove_prefix(piece.size());
        sink_(piece);
    }
}

std::size_t MCPStandardErrorLog::secretPrefixAtEnd(std::string_view text) const {
    std::size_t longest = 0;
    for (const auto& secret : secrets_) {
        for (std::size_t length = std::min(secret.size() - 1, text.size()); length > longest; --length) {
            if (text.substr(text.size() - length) == std::string_view(secret).substr(0, length)) {
                longest = length;
                break;
            }
        }
    }
    return longest;
}

}  // namespace velto
