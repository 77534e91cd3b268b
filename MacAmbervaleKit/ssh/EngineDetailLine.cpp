#include "MacAmbervaleKit/ssh/EngineDetailLine.hpp"

namespace velto {

std::optional<EngineDetailLine> EngineDetailLine::of(std::string_view function, std::string_view text,
                                                     std::string_view writer) {
    if (function != writer || text.size() >= kLongestLine) return std::nullopt;
    EngineDetailLine line(text);
    if (!line.takeFront(function) || !line.takeFront(": ")) return std::nullopt;
    return line;
}

bool EngineDetailLine::takeFront(std::string_view words) {
    if (!rest_.starts_with(words)) return false;
    rest_.remove_prefix(words.size());
    return true;
}

bool EngineDetailLine::takeBack(std::string_view words) {
    if (!rest_.ends_with(words)) return false;
    rest_.remove_suffix(words.size());
    return true;
}

bool EngineDetailLine::takeNumberBack() {
    // An int's digits: a longer run is no number libssh printed.
    constexpr std::size_t kMostDigits = 10;
    std::size_t digits = 0;
    while (digits < kMostDigits && digits < rest_.size()) {
        const char c = rest_[rest_.size() - 1 - digits];
        if (c < '0' || c > '9') break;
        ++digits;
    }
    if (digits == 0) return false;
    rest_.remove_suffix(digits);
    if (rest_.ends_with('-')) rest_.remove_suffix(1);
    return true;
}

}  // namespace velto
