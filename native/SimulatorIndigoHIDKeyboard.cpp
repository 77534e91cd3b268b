// The keyboard half of SimulatorIndigoHID: characters and key names on a US
// layout, pressed as raw key events of the keyboard usage page.

#include <array>
#include <cstdio>

#include "native/SimulatorIndigoHID.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

using KeyUsage = SimulatorIndigoHID::KeyUsage;

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t at = 0; at < a.size(); ++at) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[at]) != lower(b[at])) return false;
    }
    return true;
}

struct NamedKey {
    std::string_view name;
    std::uint32_t usage;
};

constexpr std::array<NamedKey, 17> kNamedKeys{{
    {"Enter", 40},      {"Return", 40},        {"Escape", 41},     {"Esc", 41},        {"Backspace", 42},
    {"Delete", 42},     {"Tab", 43},           {"Space", 44},      {"Home", 74},       {"PageUp", 75},
    {"ForwardDelete", 76}, {"End", 77},        {"PageDown", 78},   {"ArrowRight", 79}, {"ArrowLeft", 80},
    {"ArrowDown", 81},  {"ArrowUp", 82},
}};

// Unshifted and shifted characters of the punctuation keys 45...56 (50 is the
// non-US key, which a US layout does not have).
struct PunctuationKey {
    char plain;
    char shifted;
    std::uint32_t usage;
};

constexpr std::array<PunctuationKey, 11> kPunctuation{{
    {'-', '_', 45}, {'=', '+', 46}, {'[', '{', 47}, {']', '}', 48}, {'\\', '|', 49}, {';', ':', 51},
    {'\'', '"', 52}, {'`', '~', 53}, {',', '<', 54}, {'.', '>', 55}, {'/', '?', 56},
}};

constexpr std::string_view kShiftedDigits = "!@#$%^&*(";

std::optional<KeyUsage> functionKey(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || (name[0] != 'F' && name[0] != 'f')) return std::nullopt;
    int number = 0;
    for (std::size_t at = 1; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at) {
        number = number * 10 + (name[at] - '0');
    }
    if (number < 1 || number > 12) return std::nullopt;
    return KeyUsage{57u + static_cast<std::uint32_t>(number), false};
}

// UTF-16 code units of a UTF-8 text; a malformed byte stands for U+FFFD.
std::vector<char16_t> utf16Units(std::string_view text) {
    std::vector<char16_t> units;
    for (std::size_t at = 0; at < text.size();) {
        const UTF8Sequence sequence = utf8SequenceAt(text, at);
        if (!sequence.valid) {
            units.push_back(0xFFFD);
            ++at;
            continue;
        }
        char32_t code = utf8CodePoint(text.substr(at, sequence.length));
        at += sequence.length;
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
    }
    return units;
}

}  // namespace

std::optional<KeyUsage> SimulatorIndigoHID::usageForCharacter(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return KeyUsage{4u + (unit - u'a'), false};
    if (unit >= u'A' && unit <= u'Z') return KeyUsage{4u + (unit - u'A'), true};
    if (unit >= u'1' && unit <= u'9') return KeyUsage{30u + (unit - u'1'), false};
    if (unit == u'0') return KeyUsage{39, false};
    if (unit == u')') return KeyUsage{39, true};
    if (const auto shifted = kShiftedDigits.find(static_cast<char>(unit)); unit < 0x80 && shifted != std::string_view::npos) {
        return KeyUsage{30u + static_cast<std::uint32_t>(shifted), true};
    }
    if (unit == u'\n' || unit == u'\r') return KeyUsage{40, false};
    if (unit == u'\t') return KeyUsage{43, false};
    if (unit == u' ') return KeyUsage{44, false};
    for (const auto& key : kPunctuation) {
        if (unit == static_cast<char16_t>(key.plain)) return KeyUsage{key.usage, false};
        if (unit == static_cast<char16_t>(key.shifted)) return KeyUsage{key.usage, true};
    }
    return std::nullopt;
}

std::optional<KeyUsage> SimulatorIndigoHID::usageForCode(std::optional<std::string_view> code) {
    const std::string_view name = code.value_or("");
    for (const auto& key : kNamedKeys) {
        if (equalsIgnoringASCIICase(name, key.name)) return KeyUsage{key.usage, false};
    }
    if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'F' || name[0] == 'f')) return functionKey(name);
    if (name.size() == 4 && name.starts_with("Key")) {
        if (name[3] < 'A' || name[3] > 'Z') return std::nullopt;
        return KeyUsage{4u + static_cast<std::uint32_t>(name[3] - 'A'), false};
    }
    if (name.size() == 6 && name.starts_with("Digit")) {
        if (name[5] == '0') return KeyUsage{39, false};
        if (name[5] < '1' || name[5] > '9') return std::nullopt;
        return KeyUsage{30u + static_cast<std::uint32_t>(name[5] - '1'), false};
    }
    if (name.size() == 1) return usageForCharacter(static_cast<unsigned char>(name[0]));
    return std::nullopt;
}

std::vector<std::uint32_t> SimulatorIndigoHID::modifierUsages(std::optional<std::string_view> modifiers,
                                                              bool needsShift) {
    const auto keys = AmbervaleTouchEvent::parseModifiers(modifiers);
    std::vector<std::uint32_t> usages;
    if (keys.command) usages.push_back(kLeftGUI);
    if (keys.control) usages.push_back(kLeftControl);
    if (keys.option) usages.push_back(kLeftAlt);
    if (needsShift || keys.shift) usages.push_back(kLeftShift);
    return usages;
}

// A failed press returns at once and leaves what it pressed; a failed
// release only spoils the result, and the remaining releases still run.
bool SimulatorIndigoHID::pressUsage(std::uint32_t usage, const std::vector<std::uint32_t>& modifiers,
                                    const std::string& udid) {
    for (const std::uint32_t modifier : modifiers) {
        if (!sendHIDPage(kKeyboardPage, modifier, true, udid, true)) return false;
    }
    if (!sendHIDPage(kKeyboardPage, usage, true, udid, true)) return false;
    sleepFor(kKeyHold);
    bool released = sendHIDPage(kKeyboardPage, usage, false, udid, true);
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
        released = sendHIDPage(kKeyboardPage, *modifier, false, udid, true) && released;
    }
    sleepFor(kKeyGap);
    return released;
}

bool SimulatorIndigoHID::typeText(const std::string& udid, std::string_view text, std::stop_token stop) {
    if (text.empty()) return true;
    if (!capabilities().keyboard) return false;
    bool typed = true;
    for (const char16_t unit : utf16Units(text)) {
        if (stop.stop_requested()) return false;
        const auto key = usageForCharacter(unit);
        if (!key) {
            char line[64];
            std::snprintf(line, sizeof line, "[SimulatorIndigoHID] skip unsupported char U+%04X",
                          static_cast<unsigned>(unit));
            if (log_) log_(line, "input");
            continue;
        }
        const std::vector<std::uint32_t> shift =
            key->needsShift ? std::vector<std::uint32_t>{kLeftShift} : std::vector<std::uint32_t>{};
        typed = pressUsage(key->usage, shift, udid) && typed;
    }
    return typed;
}

bool SimulatorIndigoHID::pressKey(const std::string& udid, std::optional<std::string_view> code,
                                  std::optional<std::string_view> modifiers) {
    if (!capabilities().keyboard) return false;
    const auto key = usageForCode(code);
    if (!key) return false;
    return pressUsage(key->usage, modifierUsages(modifiers, key->needsShift), udid);
}

}  // namespace velto
