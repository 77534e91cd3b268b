#include "platform/XDGAutostartLoginItem.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

constexpr const char* kEntryName = "VeltoMacAmbervale.desktop";
constexpr const char* kGroup = "[Desktop Entry]";

std::string trimmedEntryPart(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The keys of the "[Desktop Entry]" group; none when the group is missing.
std::optional<std::map<std::string, std::string>> desktopEntryKeys(std::istream& in) {
    std::map<std::string, std::string> keys;
    bool inGroup = false, sawGroup = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmedEntryPart(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == kGroup;
            sawGroup = sawGroup || inGroup;
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string::npos) continue;
        keys.emplace(trimmedEntryPart(line.substr(0, equals)), trimmedEntryPart(line.substr(equals + 1)));
    }
    if (!sawGroup) return std::nullopt;
    return keys;
}

// Undoes the escapes of the format's string values (\s \n \t \r \\).
std::optional<std::string> unescapeString(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += value[i]; break;
        }
    }
    return out;
}

bool isReservedInQuotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

constexpr const char* kLauncherShell = "/bin/sh";

// One word of Exec in double quotes, before the string value's own escapes.
std::string quotedExecWord(const std::string& word, const char* what) {
    std::string quoted = "\"";
    for (char c : word) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw Error("LoginItem", EINVAL, std::string("The ") + what + " holds a control character: " + word);
        }
        if (isReservedInQuotes(c)) quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + '"';
}

bool isRunnableProgramFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

bool programExists(const std::string& program) {
    if (program.find('/') != std::string::npos) return isRunnableProgramFile(program);
    const char* path = std::getenv("PATH");
    return ProcessRunner::findExecutable(program, path ? path : "").has_value();
}

bool isKeyFalse(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto found = keys.find(key);
    return found != keys.end() && found->second == "false";
}

bool isKeyTrue(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto found = keys.find(key);
    return found != keys.end() && found->second == "true";
}

}  // namespace

XDGAutostartLoginItem::XDGAutostartLoginItem(std::filesystem::path entryFile, std::filesystem::path program)
    : entryFile_(std::move(entryFile)), program_(std::move(program)) {}

std::filesystem::path XDGAutostartLoginItem::defaultEntryFile() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path base =
        configHome && configHome[0] == '/' ? std::filesystem::path(configHome) : AppFolders::homeFolder() / ".config";
    return base / "autostart" / kEntryName;
}

std::filesystem::path XDGAutostartLoginItem::runningExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path("/proc/self/exe") : path;
}

LoginItemStatus XDGAutostartLoginItem::status() const {
    std::error_code error;
    if (!std::filesystem::exists(entryFile_, error)) {
        return error ? LoginItemStatus::unknown : LoginItemStatus::notRegistered;
    }
    std::ifstream in(entryFile_);
    if (!in) return LoginItemStatus::unknown;
    const auto keys = desktopEntryKeys(in);
    if (!keys || keys->count("Type") == 0 || keys->at("Type") != "Application") return LoginItemStatus::unknown;
    auto exec = keys->find("Exec");
    if (exec == keys->end()) return LoginItemStatus::unknown;
    const auto program = programOfExec(exec->second);
    if (!program) return LoginItemStatus::unknown;
    if (isKeyTrue(*keys, "Hidden") || isKeyFalse(*keys, "X-GNOME-Autostart-enabled")) {
        return LoginItemStatus::requiresApproval;
    }
    return programExists(*program) ? LoginItemStatus::enabled : LoginItemStatus::notFound;
}

void XDGAutostartLoginItem::registerItem() {
    const std::string text = entryText(program_);
    std::error_code error;
    std::filesystem::create_directories(entryFile_.parent_path(), error);
    if (error) {
        throw Error("LoginItem", error.value(),
                    "Cannot create " + entryFile_.parent_path().string() + ": " + error.message());
    }
    AtomicFile::write(entryFile_, text, 0644);
}

void XDGAutostartLoginItem::unregisterItem() {
    if (::unlink(entryFile_.c_str()) != 0 && errno != ENOENT) {
        const int code = errno;
        throw Error("LoginItem", code, "Cannot remove " + entryFile_.string() + ": " + std::strerror(code));
    }
}

std::string XDGAutostartLoginItem::entryText(const std::filesystem::path& program) {
    return std::string(kGroup) +
           "\n"
           "Type=Application\n"
           "Name=Velto Mac Ambervale\n"
           "Exec=" +
           execValue(program) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

const std::string XDGAutostartLoginItem::kScopeLauncher =
    "s=--user; [ \"$(id -u)\" = 0 ] && s=; "
    "if timeout 15 systemd-run $s --scope -p Delegate=yes --quiet true 2>/dev/null; "
    "then exec systemd-run $s --scope -p Delegate=yes --quiet -- \"$0\" \"$@\"; fi; "
    "exec \"$0\" \"$@\"";

std::string XDGAutostartLoginItem::execValue(const std::filesystem::path& program) {
    // Two layers: each word is quoted (reserved characters behind a
    // backslash, "%" doubled as the field-code escape), then the whole value
    // is written as a string value, where a backslash is itself escaped.
    const std::string words = std::string(kLauncherShell) + " -c " + quotedExecWord(kScopeLauncher, "launcher") + " " +
                              quotedExecWord(program.string(), "program path");
    std::string value;
    for (char c : words) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::optional<std::string> XDGAutostartLoginItem::programOfExec(const std::string& value) {
    const auto unescaped = unescapeString(value);
    if (!unescaped) return std::nullopt;
    // An entry of ours names the program after the launcher; an older one,
    // or one written by hand, names it first.
    const std::string launcher =
        std::string(kLauncherShell) + " -c " + quotedExecWord(kScopeLauncher, "launcher") + " ";
    const std::string text = unescaped->starts_with(launcher) ? unescaped->substr(launcher.size()) : *unescaped;
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return std::nullopt;
    std::string program;
    const bool quoted = text[i] == '"';
    if (quoted) ++i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '"') return program.empty() ? std::nullopt : std::optional(program);
        if (!quoted && c == ' ') break;
        if (quoted && c == '\\') {
            if (i + 1 == text.size() || !isReservedInQuotes(text[i + 1])) return std::nullopt;
            program += text[++i];
            continue;
        }
        if (c == '%') {
            if (i + 1 == text.size() || text[i + 1] != '%') return std::nullopt;  // a field code, not a path
            program += '%';
            ++i;
            continue;
        }
        program += c;
    }
    if (quoted) return std::nullopt;  // the closing quote is missing
    return program.empty() ? std::nullopt : std::optional(program);
}

}  // namespace velto
