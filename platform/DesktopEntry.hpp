#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// One application entry of an XDG ".desktop" file: what the host lists as an
// installed app and how it starts one. Only the "[Desktop Entry]" group is
// read, and only the unlocalised keys: the host answers in one language.
struct DesktopEntry {
    // The desktop-file id: the path below an "applications" folder with "/"
    // turned into "-" ("org.example.Viewer.desktop").
    std::string id;
    std::string path;
    // Name=, else the id without ".desktop".
    std::string name;
    std::string exec;
    std::string icon;
    std::string workingDirectory;  // Path=
    std::string startupWMClass;
    bool hidden = false;     // the entry is deleted, but still claims its id
    bool noDisplay = false;  // an app that menus do not show; still installed

    bool operator==(const DesktopEntry&) const = default;

    // At most this much of a file is read; the rest is ignored.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;

    // The entry a file's text describes, or none when it is not an
    // application (no "[Desktop Entry]" group, another Type, no Exec).
    // Invalid UTF-8 is repaired first.
    static std::optional<DesktopEntry> parse(std::string_view text, std::string id, std::string path);

    // Reads and parses a file (its first kMaxFileBytes).
    static std::optional<DesktopEntry> read(const std::filesystem::path& file, std::string id);

    // The program and its arguments from Exec=, by the Desktop Entry quoting
    // rules, with no file or URL given: %f %F %u %U
    // (and the deprecated %d %D %n %N %v %m) are dropped, %% is "%", %c the
    // name, %k the entry's path, %i "--icon" and the icon. None when Exec=
    // is malformed (an open quote, a stray escape, an unknown field code) or
    // names no program. Nothing of a client's text ever reaches here: the
    // argv is the file's alone.
    std::optional<std::vector<std::string>> arguments() const;

    // The unescaped value of a string key ("\s", "\n", "\t", "\r", "\\").
    static std::string unescapedValue(std::string_view raw);
};

}  // namespace velto
