#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "protocol/proxy/ProxyProfile.hpp"

namespace velto {

// The user-level part of a proxy profile, which needs no privileges: the
// proxy of the owner's global git configuration and the "http.proxy"
// setting of the VS Code and Cursor user settings. Settings files are edited
// as text in place, so comments and formatting elsewhere survive, and the
// first change ever made to a file keeps a copy of it beside it.
class AmbervaleUserProxy {
public:
    struct Applied {
        bool git = false;
        bool ide = false;
        bool env = false;
        bool operator==(const Applied&) const = default;
        bool any() const { return git || ide || env; }
    };
    struct ToolResult {
        int status = -1;
        std::string out;
    };

    static constexpr const char* gitPath = "/usr/bin/git";
    static constexpr const char* settingsKey = "http.proxy";

    // configHome is $XDG_CONFIG_HOME (or ~/.config); git runs through runner.
    AmbervaleUserProxy(std::filesystem::path configHome, IProcessRunner& runner, std::string git = gitPath);

    // Validates an enabled profile (throws its ValidationError) and writes
    // its proxy address, or clears everything for no, a disabled or a PAC profile.
    Applied apply(const std::optional<ProxyProfile>& profile);
    void clear();
    bool setGitProxy(const std::string& url);
    void clearGitProxy();
    std::optional<std::string> currentGitProxy();
    bool setEditorProxy(const std::string& url);
    void clearEditorProxy();
    std::vector<std::filesystem::path> editorSettingsFiles() const;
    ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments);

    static std::map<std::string, std::string> environment(const std::optional<ProxyProfile>& profile);
    static std::string noProxyValue(const std::optional<ProxyProfile>& profile);

    static bool setSetting(const std::filesystem::path& file, const std::string& key, const std::string& value);
    static bool removeSetting(const std::filesystem::path& file, const std::string& key);
    // [begin, end) of the entry for key, from its opening quote.
    static std::optional<std::pair<std::size_t, std::size_t>> findSettingRange(const std::string& text,
                                                                               const std::string& key);
    static bool writeWithBackup(const std::string& text, const std::filesystem::path& file);

private:
    bool gitSucceeds(const std::vector<std::string>& arguments);

    std::filesystem::path configHome_;
    IProcessRunner& runner_;
    std::string git_;
};

}  // namespace velto
