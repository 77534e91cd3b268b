#include "MacAmbervaleKit/proxy/AmbervaleUserProxy.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/AtomicFile.hpp"
#include "protocol/proxy/AmbervaleSystemProxy.hpp"
#include "protocol/proxy/ProxyProfileValidator.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// A git run that cannot finish in this time is treated as failed, so a hung
// git never holds the proxy flow.
constexpr std::chrono::seconds kToolTimeout{20};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::string> readUTF8(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    std::string content = text.str();
    if (!isValidUTF8(content)) return std::nullopt;
    return content;
}

std::filesystem::path backupOf(const std::filesystem::path& file) {
    return file.string() + ".velto-backup";
}

bool writeText(const std::filesystem::path& file, const std::string& text) {
    try {
        std::error_code error;
        const auto status = std::filesystem::status(file, error);
        const auto mode = error ? std::filesystem::perms(0644)
                                : status.permissions() & std::filesystem::perms::mask;
        AtomicFile::write(file, text, static_cast<mode_t>(mode));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

AmbervaleUserProxy::AmbervaleUserProxy(std::filesystem::path configHome, IProcessRunner& runner, std::string git)
    : configHome_(std::move(configHome)), runner_(runner), git_(std::move(git)) {}

AmbervaleUserProxy::Applied AmbervaleUserProxy::apply(const std::optional<ProxyProfile>& profile) {
    if (profile && profile->enabled) {
        ProxyProfileValidator::validate(*profile, {});
        if (const auto url = profile->proxyURL()) return Applied{setGitProxy(*url), setEditorProxy(*url), true};
    }
    clear();
    return {};
}

void AmbervaleUserProxy::clear() {
    clearGitProxy();
    clearEditorProxy();
}

AmbervaleUserProxy::ToolResult AmbervaleUserProxy::runTool(const std::string& path,
                                                           const std::vector<std::string>& arguments) {
    if (access(path.c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(path)) return {};
    ProcessRequest request;
    request.argv.push_back(path);
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.timeout = kToolTimeout;
    request.outputLimit = 1 << 20;
    try {
        const ProcessResult result = runner_.run(request);
        if (result.timedOut || result.terminationSignal || result.outputLimitExceeded) return {};
        return {result.exitCode, isValidUTF8(result.standardOutput) ? result.standardOutput : ""};
    } catch (const ProcessLaunchError&) {
        return {};
    }
}

bool AmbervaleUserProxy::gitSucceeds(const std::vector<std::string>& arguments) {
    const int status = runTool(git_, arguments).status;
    // Unsetting a key that is not there exits non-zero; that is no failure.
    return status == 0 || std::find(arguments.begin(), arguments.end(), "--unset") != arguments.end();
}

bool AmbervaleUserProxy::setGitProxy(const std::string& url) {
    const bool http = gitSucceeds({"config", "--global", "http.proxy", url});
    const bool https = gitSucceeds({"config", "--global", "https.proxy", url});
    return http && https;
}

void AmbervaleUserProxy::clearGitProxy() {
    gitSucceeds({"config", "--global", "--unset", "http.proxy"});
    gitSucceeds({"config", "--global", "--unset", "https.proxy"});
}

std::optional<std::string> AmbervaleUserProxy::currentGitProxy() {
    const ToolResult result = runTool(git_, {"config", "--global", "--get", "http.proxy"});
    const std::string value = UnicodeText::trimmed(result.out);
    if (result.status != 0 || value.empty()) return std::nullopt;
    return value;
}

std::vector<std::filesystem::path> AmbervaleUserProxy::editorSettingsFiles() const {
    return {configHome_ / "Code" / "User" / "settings.json", configHome_ / "Cursor" / "User" / "settings.json"};
}

bool AmbervaleUserProxy::setEditorProxy(const std::string& url) {
    bool written = false;
    for (const auto& file : editorSettingsFiles())
        if (std::filesystem::exists(file) && setSetting(file, settingsKey, url)) written = true;
    return written;
}

void AmbervaleUserProxy::clearEditorProxy() {
    for (const auto& file : editorSettingsFiles())
        if (std::filesystem::exists(file)) removeSetting(file, settingsKey);
}

std::map<std::string, std::string> AmbervaleUserProxy::environment(const std::optional<ProxyProfile>& profile) {
    if (!profile || !profile->enabled) return {};
    const auto url = profile->proxyURL();
    if (!url) return {};
    std::map<std::string, std::string> variables;
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        variables[name] = *url;
    variables["NO_PROXY"] = variables["no_proxy"] = noProxyValue(profile);
    return variables;
}

std::string AmbervaleUserProxy::noProxyValue(const std::optional<ProxyProfile>& profile) {
    std::string joined;
    for (const auto& entry : AmbervaleSystemProxy::normalizedBypass(profile ? profile->bypass : std::nullopt))
        joined += (joined.empty() ? "" : ",") + entry;
    return joined;
}

std::optional<std::pair<std::size_t, std::size_t>> AmbervaleUserProxy::findSettingRange(const std::string& text,
                                                                                        const std::string& key) {
    const std::string quoted = "\"" + key + "\"";
    const std::size_t begin = text.find(quoted);
    if (begin == std::string::npos) return std::nullopt;
    std::size_t i = text.find(':', begin + quoted.size());
    if (i == std::string::npos) return std::nullopt;
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    if (text[i] == '"') {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
                continue;
            }
            if (text[i] == '"') return std::make_pair(begin, i + 1);
        }
        return std::nullopt;
    }
    const std::size_t end = text.find_first_of(",}", i);
    return std::make_pair(begin, end == std::string::npos ? text.size() : end);
}

bool AmbervaleUserProxy::setSetting(const std::filesystem::path& file, const std::string& key,
                                    const std::string& value) {
    auto text = readUTF8(file);
    if (!text) return false;
    // The encoder escapes backslashes, quotes and control characters alike.
    const std::string entry = writeCompactJSON(Json(key)) + ": " + writeCompactJSON(Json(value));
    if (const auto range = findSettingRange(*text, key)) {
        text->replace(range->first, range->second - range->first, entry);
    } else {
        const std::size_t close = text->rfind('}');
        if (close == std::string::npos) return false;
        std::size_t i = close;
        while (i > 0 && isSpace((*text)[i - 1])) --i;
        const bool first = i == 0 || (*text)[i - 1] == '{';
        text->insert(close, std::string(first ? "\n  " : ",\n  ") + entry + "\n");
    }
    return writeWithBackup(*text, file);
}

bool AmbervaleUserProxy::removeSetting(const std::filesystem::path& file, const std::string& key) {
    auto text = readUTF8(file);
    if (!text) return false;
    const auto range = findSettingRange(*text, key);
    if (!range) return true;
    std::size_t start = range->first;
    while (start > 0 && isSpace((*text)[start - 1])) --start;
    const bool tookCommaBefore = start > 0 && (*text)[start - 1] == ',';
    if (tookCommaBefore) --start;
    std::size_t end = range->second;
    std::size_t next = end;
    while (next < text->size() && isSpace((*text)[next])) ++next;
    end = !tookCommaBefore && next < text->size() && (*text)[next] == ',' ? next + 1 : next;
    text->erase(start, end - start);
    return writeWithBackup(*text, file);
}

bool AmbervaleUserProxy::writeWithBackup(const std::string& text, const std::filesystem::path& file) {
    const auto backup = backupOf(file);
    std::error_code error;
    if (!std::filesystem::exists(backup, error))
        if (const auto original = readUTF8(file)) writeText(backup, *original);
    return writeText(file, text);
}

}  // namespace velto
