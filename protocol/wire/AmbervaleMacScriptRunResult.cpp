#include "protocol/wire/AmbervaleMacScriptRunResult.hpp"

#include <vector>

#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::string AmbervaleMacScriptRunResult::summary() const {
    std::vector<std::string> lines;
    lines.push_back("script: " + name + " (" + id + ")");
    lines.push_back("path: " + path);
    lines.push_back("exit: " + std::to_string(exitCode) + (timedOut ? " (timed out)" : ""));
    lines.push_back(std::string("ok: ") + (ok ? "true" : "false"));
    const std::string out = UnicodeText::trimmed(stdout);
    const std::string err = UnicodeText::trimmed(stderr);
    if (!out.empty()) lines.push_back("stdout:\n" + out);
    if (!err.empty()) lines.push_back("stderr:\n" + err);
    if (out.empty() && err.empty()) lines.push_back("(no output)");

    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

Json AmbervaleMacScriptRunResult::toJSON() const {
    return JSONFieldWriter()
        .boolean("ok", ok)
        .string("id", id)
        .string("name", name)
        .integer("exitCode", exitCode)
        .string("stdout", stdout)
        .string("stderr", stderr)
        .boolean("timedOut", timedOut)
        .string("path", path)
        .take();
}

AmbervaleMacScriptRunResult AmbervaleMacScriptRunResult::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMacScriptRunResult");
    return AmbervaleMacScriptRunResult{in.boolean("ok"),      in.string("id"),      in.string("name"),
                                       in.integer("exitCode"), in.string("stdout"), in.string("stderr"),
                                       in.boolean("timedOut"), in.string("path")};
}

}  // namespace velto
