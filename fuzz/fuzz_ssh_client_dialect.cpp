// An SSH client's environment requests and exec command, as the exec handler
// reads them: which dialect the client speaks (its VELTO_* hints first, the
// shape of the command without them), whether the command reads its script
// from standard input, and the escaped form in which the handler logs the
// hints and the command.
//
// The input is NUL-separated fields, as libssh hands them over (its strings
// end at a NUL): "NAME=VALUE" for each environment request, the last field
// the exec command. The first byte picks how many leading fields are
// environment requests, so a command may also look like a hint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/ssh/exec/AmbervaleSSHClientDialect.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

using namespace velto;
namespace Rules = AmbervaleSSHClientDialectRules;

namespace {

std::vector<std::string_view> fieldsOf(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string_view::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
    }
    fields.push_back(text.substr(start));
    return fields;
}

// Logged text stays on its line and is UTF-8 whatever the client sent.
void checkLogged(std::string_view clientText, std::size_t characters) {
    const std::string logged = LogLineText::escaped(UnicodeText::characterPrefix(clientText, characters));
    if (logged.find_first_of("\n\r") != std::string::npos || !isValidUTF8(logged)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto fields = fieldsOf(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::size_t hints = data[0] % fields.size();
    std::map<std::string, std::string> environment;
    for (std::size_t index = 0; index < hints; ++index) {
        const std::string_view field = fields[index];
        const std::size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
        environment[std::string(name)] = std::string(value);
        checkLogged(name, 80);
        checkLogged(value, 80);
    }
    const std::string command = UnicodeText::trimmed(fields.back());
    checkLogged(command, 160);
    const bool stdinScript = Rules::needsStdin(command);
    const bool remote = Rules::isRemoteSSH(command, environment);
    // A command that pipes its script in is the editor's bootstrap whatever
    // the hints say, and without hints the command alone decides.
    if (stdinScript && !remote) std::abort();
    if (Rules::isRemoteSSH(command, {}) != stdinScript) std::abort();
    return 0;
}
