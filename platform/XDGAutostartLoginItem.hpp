#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ILoginItem.hpp"

namespace velto {

// The login item as an XDG autostart entry: "VeltoMacAmbervale.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), which desktop
// sessions read at login. The entry starts the host's own executable with
// no arguments, through a small shell step that puts it in a scope with
// delegation where a service manager answers (its teammates' limits need
// one) and starts it directly where none does. Unlike a start from a login
// (scripts/start-host.sh), it asks whether or not the account lingers: the
// desktop session starts the host, and the host ends with that session, as
// the desktop's apps do.
class XDGAutostartLoginItem final : public ILoginItem {
public:
    explicit XDGAutostartLoginItem(std::filesystem::path entryFile = defaultEntryFile(),
                                   std::filesystem::path program = runningExecutable());

    LoginItemStatus status() const override;
    // Writes the entry atomically (0644), creating the autostart folder.
    void registerItem() override;
    // Removes the entry; a missing entry is not an error.
    void unregisterItem() override;

    const std::filesystem::path& entryFile() const { return entryFile_; }

    static std::filesystem::path defaultEntryFile();
    // This process's executable.
    static std::filesystem::path runningExecutable();

    // The whole entry that registerItem writes for a program. Throws
    // velto::Error for a path an entry cannot carry (a control character).
    static std::string entryText(const std::filesystem::path& program);
    // The shell step ("/bin/sh -c", with the program as $0 and its
    // arguments after it) that starts a program in a scope with delegation,
    // or directly where no service manager answers.
    static const std::string kScopeLauncher;
    // The value of "Exec" that starts exactly `program` through
    // kScopeLauncher: each word quoted, with the characters the entry format
    // reserves escaped.
    static std::string execValue(const std::filesystem::path& program);
    // The program an "Exec" value starts (its first argument, or the one
    // kScopeLauncher starts, unquoted and unescaped); none when the value is
    // malformed or empty.
    static std::optional<std::string> programOfExec(const std::string& value);

private:
    std::filesystem::path entryFile_;
    std::filesystem::path program_;
};

}  // namespace velto
