#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// Turns what an MCP server writes to its standard error into log entries:
// one per line (a longer line in pieces of at most `maxCharacters`
// characters), each with the server's secrets shown as "<redacted>".
//
// A server may write a line in many small writes, and a read may end inside
// a secret, so nothing is shown per read: bytes wait for their line's end,
// and what is shown before one (a long line, or a pause) keeps back any tail
// that could be the start of a secret.
class MCPStandardErrorLog {
public:
    using Sink = std::function<void(const std::string& entry)>;

    MCPStandardErrorLog(std::vector<std::string> secrets, std::size_t maxCharacters, Sink sink);

    // Bytes as read; shows every line they complete.
    void take(std::string_view bytes);
    // The server paused: shows a partial line, short of a tail that may
    // begin a secret.
    void flush();
    // The stream ended: shows the rest; a tail that began a secret is shown
    // as "<redacted>".
    void finish();

    bool hasPending() const { return !pending_.empty(); }

    // The text with every non-empty secret value replaced by "<redacted>".
    static std::string redacted(std::string text, const std::vector<std::string>& secrets);

private:
    // Logs text whose secrets are already hidden, in pieces.
    void showRedacted(std::string text);
    // How many bytes at the end of `text` are the start of some secret.
    std::size_t secretPrefixAtEnd(std::string_view text) const;

    std::vector<std::string> secrets_;
    std::size_t maxCharacters_;
    Sink sink_;
    std::string pending_;
};

}  // namespace velto
