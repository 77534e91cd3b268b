#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velto {

// Cuts a server-sent event stream into its lines as the bytes arrive. A line
// ends at LF, CR or CRLF, also when the CR ends one read and its LF starts
// the next. Empty lines are dropped (the consumers give them no meaning).
// Each line is decoded as UTF-8 on its own, once it is whole, so a
// character split across reads stays whole; invalid bytes become U+FFFD.
//
// A line longer than maximumLineBytes throws HTTPError (replyTooLarge)
// rather than growing without bound: no stream a consumer reads has lines
// anywhere near that long.
class SSELineSplitter {
public:
    static constexpr std::size_t maximumLineBytes = std::size_t{16} << 20;

    // Answers false to stop: no later line is handed on.
    using LineSink = std::function<bool(std::string_view line)>;

    explicit SSELineSplitter(LineSink sink) : sink_(std::move(sink)) {}

    // Hands on every line that `bytes` completes. False once the sink
    // stopped; feeding after that hands on nothing.
    bool feed(std::string_view bytes);
    // The stream ended: hands on a last line that had no line break.
    bool finish();

private:
    bool emit(std::string_view line);
    void keep(std::string_view part);

    LineSink sink_;
    std::string pending_;
    bool afterCR_ = false;
    bool stopped_ = false;
};

}  // namespace velto
