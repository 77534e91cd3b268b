#include "MacAmbervaleKit/isolation/TenantSigningWrapperScripts.hpp"

#include <initializer_list>

namespace velto::TenantSigningWrapperScripts {
namespace {

std::string joinedLines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}

// The identity check and the unlock both build and signing wrappers start with.
std::string identityCheck(const std::string& security) {
    return joinedLines({
        "KC=\"${VELTO_SIGNING_KEYCHAIN:-}\"",
        "if [[ \"${VELTO_SIGNING_HAS_IDENTITY:-}\" != \"1\" || -z \"$KC\" || ! -d \"$KC\" ]]; then",
        "  echo \"add your signing certificate in Velto\" >&2",
        "  exit 1",
        "fi",
        "if [[ -n \"${VELTO_SIGNING_KC_PW:-}\" ]]; then",
        "  printf '%s\\n' \"$VELTO_SIGNING_KC_PW\" | " + security +
            " unlock-keychain -p - \"$KC\" >/dev/null 2>&1 || true",
        "fi",
    });
}

}  // namespace

std::string shellWord(const std::string& path) {
    bool plain = !path.empty();
    for (const char c : path) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',';
        plain = plain && safe;
    }
    if (plain) return path;
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<Script> scripts(const std::filesystem::path& toolFolder, const std::filesystem::path& securityTool) {
    const std::string tools = shellWord(toolFolder.string());
    const std::string security = shellWord(securityTool.string());
    const std::string head = joinedLines({"#!/bin/bash", "set -euo pipefail"});
    const std::string xcodebuild = joinedLines({
        head,
        "REAL=\"$(" + tools + "/xcrun -f xcodebuild 2>/dev/null || echo " + tools + "/xcodebuild)\"",
        "case \"${1:-}\" in",
        "  -version|-showsdks|-help|-usage) exec \"$REAL\" \"$@\" ;;",
        "esac",
        identityCheck(security),
        "FLAGS=\"${OTHER_CODE_SIGN_FLAGS:-}\"",
        "exec \"$REAL\" CODE_SIGN_KEYCHAIN=\"$KC\" OTHER_CODE_SIGN_FLAGS=\"--keychain \\\"$KC\\\" $FLAGS\" \"$@\"",
    });
    const std::string codesign = joinedLines({
        head,
        identityCheck(security),
        "exec " + tools + "/codesign --keychain \"$KC\" \"$@\"",
    });
    const std::string xcrun = joinedLines({
        head,
        "if [[ \"${1:-}\" == \"notarytool\" ]]; then",
        "  shift",
        "  KEY=\"${VELTO_ASC_KEY:-}\"",
        "  KID=\"${VELTO_ASC_KEY_ID:-}\"",
        "  ISS=\"${VELTO_ASC_ISSUER:-}\"",
        "  if [[ -z \"$KEY\" || -z \"$KID\" || -z \"$ISS\" || ! -f \"$KEY\" ]]; then",
        "    echo \"add an App Store Connect API key in Velto\" >&2",
        "    exit 1",
        "  fi",
        "  exec " + tools + "/xcrun notarytool \"$@\" --key \"$KEY\" --key-id \"$KID\" --issuer \"$ISS\"",
        "fi",
        "if [[ \"${1:-}\" == \"altool\" ]]; then",
        "  echo \"altool is blocked on this shared Mac; use notarytool with your Velto API key\" >&2",
        "  exit 1",
        "fi",
        "exec " + tools + "/xcrun \"$@\"",
    });
    const std::string notarytool = joinedLines({head, "exec \"$(dirname \"$0\")/xcrun\" notarytool \"$@\""});
    return {{"xcodebuild", xcodebuild}, {"codesign", codesign}, {"xcrun", xcrun}, {"notarytool", notarytool}};
}

}  // namespace velto::TenantSigningWrapperScripts
