#include "protocol/wire/AmbervaleMacScript.hpp"

#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::string AmbervaleMacScript::catalogLine() const {
    const std::string shortId = UnicodeText::characterPrefix(id, 8);
    const std::string trimmedPurpose = UnicodeText::trimmed(purpose);
    if (!trimmedPurpose.empty()) return name + " [" + shortId + "]: " + trimmedPurpose;
    return name + " [" + shortId + "] path=" + path;
}

Json AmbervaleMacScript::toJSON(JSONDateStyle style) const {
    return JSONFieldWriter()
        .string("id", id)
        .string("name", name)
        .string("purpose", purpose)
        .string("path", path)
        .strings("arguments", arguments)
        .string("workingDirectory", workingDirectory)
        .boolean("agentEnabled", agentEnabled)
        .boolean("ephemeral", ephemeral)
        .date("updatedAt", updatedAt, style)
        .take();
}

AmbervaleMacScript AmbervaleMacScript::fromJSON(const Json& json, JSONDateStyle style) {
    JSONFieldReader in(json, "AmbervaleMacScript");
    return AmbervaleMacScript{in.string("id"),
                              in.string("name"),
                              in.string("purpose"),
                              in.string("path"),
                              in.strings("arguments"),
                              in.optionalString("workingDirectory"),
                              in.boolean("agentEnabled"),
                              in.optionalBoolean("ephemeral"),
                              in.date("updatedAt", style)};
}

}  // namespace velto
