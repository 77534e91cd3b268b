#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One input event (touch, mouse, scroll, key or text) as clients send it on
// the input channel, in viewer control messages and in automations. Which
// `type` values mean something is up to the receiver.
struct AmbervaleTouchEvent {
    // The modifier keys a `modifiers` text names.
    struct ModifierKeys {
        bool command = false;
        bool control = false;
        bool option = false;
        bool shift = false;

        bool operator==(const ModifierKeys&) const = default;
    };

    std::string type;
    double x = 0;
    double y = 0;
    std::optional<double> endX;
    std::optional<double> endY;
    std::optional<std::string> text;
    std::optional<std::string> key;
    std::optional<std::string> modifiers;
    std::optional<std::string> button;
    std::optional<double> scrollDX;
    std::optional<double> scrollDY;
    std::optional<std::string> udid;
    std::optional<std::int64_t> seq;

    bool operator==(const AmbervaleTouchEvent&) const = default;

    // Senders join modifier words with any separator ("Cmd+Shift",
    // "control option"), so words are found as substrings of the lower-cased
    // text; anything else in it is ignored.
    static ModifierKeys parseModifiers(std::optional<std::string_view> text);
    ModifierKeys modifierKeys() const { return parseModifiers(modifiers); }

    // Refuses (EncodingError) a coordinate or amount that is not finite.
    Json toJSON() const;
    static AmbervaleTouchEvent fromJSON(const Json& json);
};

}  // namespace velto
