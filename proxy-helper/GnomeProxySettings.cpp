#include "proxy-helper/GnomeProxySettings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/AtomicFile.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyfileName = "50-velto-proxy";
constexpr const char* kStateFile = "state.json";
constexpr const char* kReadbackProfile = "readback.profile";
// A hung dconf or gsettings must not hold the helper's change lock.
constexpr std::chrono::seconds kToolLimit{20};

fs::path fromEnv(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? fs::path(value) : fallback;
}

std::string readFileOrEmpty(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of ours alone: owned by this user, writable by nobody else, and
// not a symbolic link, so no other account can swap what root writes.
void requireOwnFolder(const fs::path& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0)
        throw std::runtime_error(folder.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error(folder.string() + " is not a folder owned and writable by this user alone");
}

void makeFolder(const fs::path& folder, mode_t mode) {
    std::error_code ignored;
    fs::create_directories(folder.parent_path(), ignored);
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        throw std::runtime_error(folder.string() + ": " + std::strerror(errno));
}

std::string runTool(const std::vector<std::string>& argv, std::map<std::string, std::string> environment) {
    ProcessRequest request;
    request.argv = argv;
    environment.emplace("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    request.environment = std::move(environment);
    request.timeout = kToolLimit;
    request.outputLimit = 1 << 20;
    ProcessResult result = ProcessRunner::shared().run(request);
    if (!result.succeeded())
        throw std::runtime_error(argv.front() + " failed: " + result.standardError +
                                 (result.timedOut ? " (timed out)" : ""));
    return result.standardOutput;
}

Json proxyJSON(const GnomeProxySettings::Proxy& proxy) {
    return Json{{"on", proxy.on}, {"host", proxy.host}, {"port", proxy.port}};
}

GnomeProxySettings::Proxy proxyFrom(const Json& json) {
    GnomeProxySettings::Proxy proxy;
    if (!json.is_object()) return proxy;
    proxy.on = json.value("on", false);
    proxy.host = json.value("host", std::string());
    proxy.port = json.value("port", std::int64_t{0});
    return proxy;
}

std::string hostLine(const GnomeProxySettings::Proxy& proxy) {
    const bool inForce = proxy.on && !proxy.host.empty() && proxy.port > 0;
    return "host=" + GnomeProxySettings::quoted(inForce ? proxy.host : "") +
           "\nport=" + std::to_string(inForce ? proxy.port : 0) + "\n";
}

}  // namespace

GnomeProxySettings::Paths GnomeProxySettings::Paths::fromEnvironment() {
    Paths paths;
    paths.dconfFolder = fromEnv("VELTO_PROXY_DCONF_DIR", paths.dconfFolder);
    paths.stateFolder = fromEnv("VELTO_PROXY_STATE_DIR", paths.stateFolder);
    paths.dconfTool = fromEnv("VELTO_PROXY_DCONF", paths.dconfTool);
    paths.gsettingsTool = fromEnv("VELTO_PROXY_GSETTINGS", paths.gsettingsTool);
    paths.schemaFile = fromEnv("VELTO_PROXY_SCHEMA", paths.schemaFile);
    return paths;
}

GnomeProxySettings::GnomeProxySettings(Paths paths) : paths_(std::move(paths)) {}

bool GnomeProxySettings::available() const {
    return access(paths_.dconfTool.c_str(), X_OK) == 0 && access(paths_.gsettingsTool.c_str(), X_OK) == 0 &&
           fs::is_regular_file(paths_.schemaFile);
}

fs::path GnomeProxySettings::ensureStateFolder() const {
    makeFolder(paths_.stateFolder, 0700);
    requireOwnFolder(paths_.stateFolder);
    return paths_.stateFolder;
}

GnomeProxySettings::State GnomeProxySettings::load() const {
    const fs::path file = ensureStateFolder() / kStateFile;
    State state;
    if (!fs::exists(file)) return state;
    Json json = Json::parse(readFileOrEmpty(file), nullptr, false);
    if (!json.is_object()) return state;
    state.web = proxyFrom(json.value("web", Json()));
    state.secureWeb = proxyFrom(json.value("secureWeb", Json()));
    state.autoOn = json.value("autoOn", false);
    state.autoURL = json.value("autoURL", std::string());
    state.bypass = json.value("bypass", std::vector<std::string>{});
    return state;
}

void GnomeProxySettings::store(const State& state) const {
    const fs::path folder = ensureStateFolder();
    Json json{{"web", proxyJSON(state.web)},     {"secureWeb", proxyJSON(state.secureWeb)},
              {"autoOn", state.autoOn},          {"autoURL", state.autoURL},
              {"bypass", state.bypass}};
    AtomicFile::write(folder / kStateFile, json.dump(2), 0600);

    const fs::path local = paths_.dconfFolder / "db" / "local.d";
    makeFolder(local / "locks", 0755);
    AtomicFile::write(local / kKeyfileName, keyfileText(state), 0644);
    AtomicFile::write(local / "locks" / kKeyfileName, locksText(), 0644);
    ensureUserProfile();
    compile();
}

// Sessions read the system database only when their profile names it.
void GnomeProxySettings::ensureUserProfile() const {
    const fs::path profile = paths_.dconfFolder / "profile" / "user";
    makeFolder(profile.parent_path(), 0755);
    std::string text = fs::exists(profile) ? readFileOrEmpty(profile) : "user-db:user\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line == "system-db:local") return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    AtomicFile::write(profile, text + "system-db:local\n", 0644);
}

void GnomeProxySettings::compile() const {
    runTool({paths_.dconfTool.string(), "update", (paths_.dconfFolder / "db").string()}, {});
}

std::string GnomeProxySettings::effectiveProxyText() const {
    const fs::path folder = ensureStateFolder();
    // Our own profile reads the compiled file alone: no user database, no
    // session bus, so what is printed is exactly what every session gets
    // from the locked system keys.
    const fs::path profile = folder / kReadbackProfile;
    AtomicFile::write(profile, "file-db:" + (paths_.dconfFolder / "db" / "local").string() + "\n", 0600);
    const std::string listing = runTool({paths_.gsettingsTool.string(), "list-recursively", "org.gnome.system.proxy"},
                                        {{"GSETTINGS_BACKEND", "dconf"},
                                         {"DCONF_PROFILE", profile.string()},
                                         {"HOME", folder.string()},
                                         {"XDG_CONFIG_HOME", (folder / "config").string()},
                                         {"XDG_RUNTIME_DIR", folder.string()}});
    return proxyTextFromSettings(listing);
}

std::string GnomeProxySettings::mode(const State& state) {
    if (state.autoOn && !state.autoURL.empty()) return "auto";
    if (state.web.on || state.secureWeb.on) return "manual";
    return "none";
}

std::string GnomeProxySettings::keyfileText(const State& state) {
    // An empty list needs its type spelled out.
    std::string ignore = state.bypass.empty() ? "@as [" : "[";
    for (std::size_t i = 0; i < state.bypass.size(); ++i) ignore += (i ? ", " : "") + quoted(state.bypass[i]);
    ignore += "]";
    return "[system/proxy]\nmode=" + quoted(mode(state)) + "\nautoconfig-url=" +
           quoted(state.autoOn ? state.autoURL : "") + "\nignore-hosts=" + ignore + "\n\n[system/proxy/http]\n" +
           hostLine(state.web) + "\n[system/proxy/https]\n" + hostLine(state.secureWeb);
}

std::string GnomeProxySettings::locksText() {
    return "/system/proxy/mode\n/system/proxy/autoconfig-url\n/system/proxy/ignore-hosts\n"
           "/system/proxy/http/host\n/system/proxy/http/port\n/system/proxy/https/host\n/system/proxy/https/port\n";
}

std::string GnomeProxySettings::quoted(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

std::optional<std::string> GnomeProxySettings::unquoted(const std::string& text) {
    if (text.size() < 2) return std::nullopt;
    const char quote = text.front();
    if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::string GnomeProxySettings::proxyTextFromSettings(const std::string& listing) {
    std::map<std::string, std::string> values;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto schemaEnd = line.find(' ');
        if (schemaEnd == std::string::npos) continue;
        const auto keyEnd = line.find(' ', schemaEnd + 1);
        if (keyEnd == std::string::npos) continue;
        values[line.substr(0, schemaEnd) + "/" + line.substr(schemaEnd + 1, keyEnd - schemaEnd - 1)] =
            line.substr(keyEnd + 1);
    }
    auto text = [&](const std::string& key) { return unquoted(values[key]).value_or(""); };
    const std::string mode = text("org.gnome.system.proxy/mode");
    std::string out = "<dictionary> {\n";
    auto proxy = [&](const std::string& name, const std::string& schema) {
        const std::string host = text(schema + "/host");
        const std::string port = values[schema + "/port"];
        const bool inForce = mode == "manual" && !host.empty() && !port.empty() && port != "0";
        out += "  " + name + "Enable : " + (inForce ? "1" : "0") + "\n";
        if (!inForce) return;
        out += "  " + name + "Port : " + port + "\n  " + name + "Proxy : " + host + "\n";
    };
    proxy("HTTP", "org.gnome.system.proxy.http");
    proxy("HTTPS", "org.gnome.system.proxy.https");
    const std::string url = text("org.gnome.system.proxy/autoconfig-url");
    const bool autoInForce = mode == "auto" && !url.empty();
    out += std::string("  ProxyAutoConfigEnable : ") + (autoInForce ? "1" : "0") + "\n";
    if (autoInForce) out += "  ProxyAutoConfigURLString : " + url + "\n";
    return out + "}\n";
}

}  // namespace velto
