#include "protocol/wire/AmbervaleMediaTargetKey.hpp"

#include <charconv>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleMediaTargetKey {
namespace {

std::string concat(std::string_view prefix, std::string_view rest) {
    std::string out(prefix);
    out.append(rest);
    return out;
}

std::optional<std::string> numberedKey(std::string_view prefix, const std::optional<std::int64_t>& number) {
    if (!number || *number < 1) return std::nullopt;
    return concat(prefix, std::to_string(*number));
}

// An optional sign and one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseKeyDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus sign but not a plus sign.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> normalizedNumberedKey(std::string_view prefix, std::string_view rest) {
    auto value = parseKeyDecimal(rest);
    if (!value) return std::nullopt;
    return numberedKey(prefix, value);
}

}  // namespace

std::string simulator(std::string_view udid) {
    return concat(simulatorPrefix, UnicodeText::lowercased(UnicodeText::trimmed(udid)));
}

std::string window(std::int64_t windowID) { return concat(windowPrefix, std::to_string(windowID)); }

std::string display(std::int64_t displayID) { return concat(displayPrefix, std::to_string(displayID)); }

std::optional<std::string> key(const AmbervaleStreamTarget& target) {
    const std::string kind = UnicodeText::lowercased(target.kind);
    if (kind == AmbervaleStreamTarget::kSimulator) {
        // Emptiness is judged before trimming: a blank udid still gives "sim:".
        if (!target.udid || target.udid->empty()) return std::nullopt;
        return simulator(*target.udid);
    }
    if (kind == AmbervaleStreamTarget::kWindow) return numberedKey(windowPrefix, target.windowID);
    if (kind == AmbervaleStreamTarget::kDisplay) return numberedKey(displayPrefix, target.displayID);
    return std::nullopt;
}

std::optional<std::string> normalize(std::optional<std::string_view> supplied) {
    const std::string text = UnicodeText::lowercased(UnicodeText::trimmed(supplied.value_or(std::string_view())));
    if (text.empty()) return std::nullopt;
    if (text == defaultKey) return std::string(defaultKey);
    const std::string_view view = text;
    if (view.starts_with(simulatorPrefix)) {
        // Blanks inside the key are kept: only the ends were trimmed.
        if (view.size() == simulatorPrefix.size()) return std::nullopt;
        return text;
    }
    if (view.starts_with(windowPrefix)) return normalizedNumberedKey(windowPrefix, view.substr(windowPrefix.size()));
    if (view.starts_with(displayPrefix)) {
        return normalizedNumberedKey(displayPrefix, view.substr(displayPrefix.size()));
    }
    return std::nullopt;
}

}  // namespace velto::AmbervaleMediaTargetKey
