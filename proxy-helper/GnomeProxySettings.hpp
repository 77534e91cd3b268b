#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto {

// The desktop's system-wide proxy, kept as GNOME keeps it: the
// org.gnome.system.proxy keys in a dconf system database ("local"), each key
// locked so a user's own setting cannot override it. The per-proxy on/off
// switches the network-setup tool offers have no GNOME counterpart (GNOME has
// one mode), so the tools keep them in a root-owned state folder and derive
// the mode from them.
class GnomeProxySettings {
public:
    // Every path the tools touch, so tests point them at a scratch folder.
    struct Paths {
        std::filesystem::path dconfFolder = "/etc/dconf";
        std::filesystem::path stateFolder = "/var/lib/velto/proxy";
        std::filesystem::path dconfTool = "/usr/bin/dconf";
        std::filesystem::path gsettingsTool = "/usr/bin/gsettings";
        std::filesystem::path schemaFile = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml";

        // The defaults, each overridable by an environment variable
        // (VELTO_PROXY_DCONF_DIR, VELTO_PROXY_STATE_DIR, VELTO_PROXY_DCONF,
        // VELTO_PROXY_GSETTINGS, VELTO_PROXY_SCHEMA); the helper's units
        // set none of them.
        static Paths fromEnvironment();
    };

    struct Proxy {
        bool on = false;
        std::string host;
        std::int64_t port = 0;
        bool operator==(const Proxy&) const = default;
    };
    // What the tools were told, switch by switch.
    struct State {
        Proxy web;
        Proxy secureWeb;
        bool autoOn = false;
        std::string autoURL;
        std::vector<std::string> bypass;
        bool operator==(const State&) const = default;
    };

    // The one network service the tools know.
    static constexpr const char* serviceName = "GNOME";
    // The tools' failure exit status, as the platform's tool uses.
    static constexpr int failureStatus = 4;

    explicit GnomeProxySettings(Paths paths);

    // dconf and the proxy schema are installed.
    bool available() const;
    // The saved switches (all off when nothing was saved). Throws
    // std::runtime_error when the state folder is not ours alone.
    State load() const;
    // Saves the switches, writes the keyfile and its locks, makes sure the
    // user profile reads the local database and compiles it. Throws
    // std::runtime_error with the reason on any failure.
    void store(const State& state) const;
    // The compiled database read back through gsettings, printed the way the
    // dynamic-store tool prints a proxy dictionary. Only proxies in force
    // appear. Throws std::runtime_error when gsettings fails.
    std::string effectiveProxyText() const;

    // GNOME's mode for the switches: "auto", "manual" or "none".
    static std::string mode(const State& state);
    // The keyfile and lock file texts for the switches.
    static std::string keyfileText(const State& state);
    static std::string locksText();
    // A GVariant text string: single-quoted, with backslash, quote and every
    // control character escaped.
    static std::string quoted(const std::string& text);
    // The reverse of gsettings' printing of a string or a list of strings.
    static std::optional<std::string> unquoted(const std::string& text);
    // scutil-style text of `gsettings list-recursively org.gnome.system.proxy`.
    static std::string proxyTextFromSettings(const std::string& listing);

private:
    std::filesystem::path ensureStateFolder() const;
    void ensureUserProfile() const;
    void compile() const;

    Paths paths_;
};

}  // namespace velto
