#include "MacAmbervaleKit/ssh/exec/AmbervaleSSHClientDialect.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleSSHClientDialectRules {
namespace {

std::string normalizedHint(const std::map<std::string, std::string>& environment, const char* name) {
    auto found = environment.find(name);
    if (found == environment.end()) return {};
    return UnicodeText::lowercased(UnicodeText::trimmed(found->second));
}

bool equalsOrBeginsWith(std::string_view text, std::string_view shape) {
    return text.substr(0, shape.size()) == shape;
}

}  // namespace

bool isRemoteSSH(std::string_view command, const std::map<std::string, std::string>& environment) {
    if (normalizedHint(environment, HintKey::client) == editorExtensionClient) return true;
    if (normalizedHint(environment, HintKey::transport) == remoteSSHTransport) return true;
    return needsStdin(command);
}

bool needsStdin(std::string_view command) {
    const std::string text = UnicodeText::trimmed(command);
    return equalsOrBeginsWith(text, "bash --login -c bash") || equalsOrBeginsWith(text, "bash -l -c bash") ||
           text == "bash -s" || equalsOrBeginsWith(text, "bash -s ") || equalsOrBeginsWith(text, "bash -ls");
}

}  // namespace velto::AmbervaleSSHClientDialectRules
