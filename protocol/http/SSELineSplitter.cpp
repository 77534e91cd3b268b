#include "protocol/http/SSELineSplitter.hpp"

#include <algorithm>

#include "protocol/http/HTTPError.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

[[noreturn]] void tooLong() {
    throw HTTPError(HTTPError::Kind::replyTooLarge, "A server-sent event line is longer than 16 MiB.");
}

bool isASCII(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

bool SSELineSplitter::feed(std::string_view bytes) {
    if (stopped_) return false;
    std::size_t at = 0;
    if (afterCR_ && !bytes.empty()) {
        // The LF of a CRLF whose CR ended the previous read.
        if (bytes.front() == '\n') at = 1;
        afterCR_ = false;
    }
    while (at < bytes.size()) {
        const std::size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            keep(bytes.substr(at));
            return true;
        }
        const std::string_view part = bytes.substr(at, end - at);
        bool goOn;
        if (pending_.empty()) {
            if (part.size() > maximumLineBytes) tooLong();
            goOn = emit(part);
        } else {
            keep(part);
            goOn = emit(pending_);
            pending_.clear();
        }
        if (!goOn) return false;
        at = end + 1;
        if (bytes[end] == '\r') {
            if (at < bytes.size() && bytes[at] == '\n') {
                ++at;
            } else if (at == bytes.size()) {
                afterCR_ = true;
            }
        }
    }
    return true;
}

bool SSELineSplitter::finish() {
    if (stopped_) return false;
    std::string last;
    last.swap(pending_);
    return emit(last);
}

void SSELineSplitter::keep(std::string_view part) {
    if (pending_.size() + part.size() > maximumLineBytes) tooLong();
    pending_.append(part);
}

bool SSELineSplitter::emit(std::string_view line) {
    if (line.empty()) return true;
    const bool goOn = (isASCII(line) || isValidUTF8(line)) ? sink_(line) : sink_(repairedUTF8(line));
    if (!goOn) stopped_ = true;
    return goOn;
}

}  // namespace velto
