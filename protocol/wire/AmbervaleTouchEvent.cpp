#include "protocol/wire/AmbervaleTouchEvent.hpp"

#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

AmbervaleTouchEvent::ModifierKeys AmbervaleTouchEvent::parseModifiers(std::optional<std::string_view> text) {
    ModifierKeys keys;
    if (!text || text->empty()) return keys;
    const std::string lower = UnicodeText::lowercased(*text);
    auto mentions = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    keys.command = mentions("command") || mentions("cmd");
    keys.control = mentions("control") || mentions("ctrl");
    keys.option = mentions("option") || mentions("alt");
    keys.shift = mentions("shift");
    return keys;
}

Json AmbervaleTouchEvent::toJSON() const {
    return JSONFieldWriter()
        .string("type", type)
        .number("x", x)
        .number("y", y)
        .number("endX", endX)
        .number("endY", endY)
        .string("text", text)
        .string("key", key)
        .string("modifiers", modifiers)
        .string("button", button)
        .number("scrollDX", scrollDX)
        .number("scrollDY", scrollDY)
        .string("udid", udid)
        .integer("seq", seq)
        .take();
}

AmbervaleTouchEvent AmbervaleTouchEvent::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleTouchEvent");
    return AmbervaleTouchEvent{in.string("type"),
                               in.number("x"),
                               in.number("y"),
                               in.optionalNumber("endX"),
                               in.optionalNumber("endY"),
                               in.optionalString("text"),
                               in.optionalString("key"),
                               in.optionalString("modifiers"),
                               in.optionalString("button"),
                               in.optionalNumber("scrollDX"),
                               in.optionalNumber("scrollDY"),
                               in.optionalString("udid"),
                               in.optionalInteger("seq")};
}

}  // namespace velto
