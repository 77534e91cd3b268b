#include "platform/DesktopEntry.hpp"

#include <fstream>

#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Splits the Exec= value into words by the Desktop Entry quoting rules: words
// are separated by spaces; a double-quoted part may hold anything, with a
// backslash before `"`, "`", "$" or "\" only. No shell ever sees these words,
// so other reserved characters outside quotes are taken as they are.
std::optional<std::vector<std::string>> splitWords(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t at = 0; at < exec.size(); ++at) {
        const char c = exec[at];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c != '"') {
            word += c;
            continue;
        }
        for (++at;; ++at) {
            if (at >= exec.size()) return std::nullopt;  // an open quote
            const char q = exec[at];
            if (q == '"') break;
            if (q == '\\') {
                if (at + 1 >= exec.size()) return std::nullopt;
                const char next = exec[++at];
                if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                word += next;
                continue;
            }
            word += q;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

// One word with its field codes expanded; none drops the word, and an
// unknown code makes the whole Exec= invalid (reported through `valid`).
std::vector<std::string> expandedWord(const std::string& word, const DesktopEntry& entry, bool& valid) {
    // Codes that stand for a whole word.
    static const std::string dropped[] = {"%f", "%F", "%u", "%U", "%d", "%D", "%n", "%N", "%v", "%m"};
    for (const auto& code : dropped) {
        if (word == code) return {};
    }
    if (word == "%c") return {entry.name};
    if (word == "%k") return entry.path.empty() ? std::vector<std::string>{} : std::vector<std::string>{entry.path};
    if (word == "%i") return entry.icon.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--icon", entry.icon};
    std::string out;
    for (std::size_t at = 0; at < word.size(); ++at) {
        if (word[at] != '%') {
            out += word[at];
            continue;
        }
        if (at + 1 >= word.size()) {
            valid = false;
            return {};
        }
        switch (const char code = word[++at]) {
            case '%': out += '%'; break;
            case 'c': out += entry.name; break;
            case 'k': out += entry.path; break;
            case 'f': case 'F': case 'u': case 'U': case 'i':
            case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
                (void)code;
                break;
            default:
                valid = false;
                return {};
        }
    }
    return {out};
}

bool isTrue(std::string_view value) { return value == "true"; }

}  // namespace

std::string DesktopEntry::unescapedValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] != '\\' || at + 1 >= raw.size()) {
            out += raw[at];
            continue;
        }
        switch (raw[++at]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // Not an escape of this layer (Exec= has its own): kept as written.
            default: out += '\\'; out += raw[at]; break;
        }
    }
    return out;
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view bytes, std::string id, std::string path) {
    const std::string text = repairedUTF8(bytes.substr(0, kMaxFileBytes));
    DesktopEntry entry;
    entry.id = std::move(id);
    entry.path = std::move(path);
    bool inGroup = false, sawGroup = false;
    std::string type;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trimmedSpaces(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first group's keys count; a second "[Desktop Entry]"
            // does not reopen it.
            inGroup = !sawGroup && line == "[Desktop Entry]";
            sawGroup = true;
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimmedSpaces(line.substr(0, equals));
        const std::string_view value = trimmedSpaces(line.substr(equals + 1));
        if (key == "Type") type = value;
        else if (key == "Name") entry.name = unescapedValue(value);
        else if (key == "Exec") entry.exec = unescapedValue(value);
        else if (key == "Icon") entry.icon = unescapedValue(value);
        else if (key == "Path") entry.workingDirectory = unescapedValue(value);
        else if (key == "StartupWMClass") entry.startupWMClass = unescapedValue(value);
        else if (key == "Hidden") entry.hidden = isTrue(value);
        else if (key == "NoDisplay") entry.noDisplay = isTrue(value);
    }
    if (type != "Application") return std::nullopt;
    // A deleted entry needs no Exec: it only hides others of its id.
    if (entry.exec.empty() && !entry.hidden) return std::nullopt;
    if (entry.name.empty()) {
        entry.name = entry.id;
        const std::string suffix = ".desktop";
        if (entry.name.size() > suffix.size() && entry.name.ends_with(suffix)) {
            entry.name.resize(entry.name.size() - suffix.size());
        }
    }
    return entry;
}

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& file, std::string id) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kMaxFileBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return parse(bytes, std::move(id), file.string());
}

std::optional<std::vector<std::string>> DesktopEntry::arguments() const {
    auto words = splitWords(exec);
    if (!words) return std::nullopt;
    std::vector<std::string> argv;
    bool valid = true;
    for (const auto& word : *words) {
        for (auto& expanded : expandedWord(word, *this, valid)) argv.push_back(std::move(expanded));
        if (!valid) return std::nullopt;
    }
    if (argv.empty() || argv.front().empty()) return std::nullopt;
    return argv;
}

}  // namespace velto
