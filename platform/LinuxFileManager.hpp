#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/IFileManager.hpp"
#include "platform/LogSink.hpp"

namespace velto {

struct LinuxFileManagerOptions {
    // The session bus; DBUS_SESSION_BUS_ADDRESS when not given.
    std::optional<std::string> busAddress;
    // Bound on reaching the bus and on the file manager's answer.
    std::chrono::milliseconds timeout{5000};
    // The program that opens a folder when no file manager is on the bus.
    std::string opener = "xdg-open";
};

// Reveals files through the freedesktop file manager interface
// (org.freedesktop.FileManager1.ShowItems), which opens the folder with the
// item selected. Without a bus or such a file manager it runs the desktop's
// opener on the item's folder instead (selection is then up to nobody) and
// logs why, category "files". The opener runs detached in a session of its
// own, as a plain argument vector: a path never passes through a shell.
class LinuxFileManager final : public IFileManager {
public:
    explicit LinuxFileManager(LogSink log = {}, LinuxFileManagerOptions options = {});
    bool reveal(const std::filesystem::path& item) override;

private:
    bool showItem(const std::filesystem::path& item, std::string& problem) const;
    bool openFolder(const std::filesystem::path& folder, std::string& problem) const;

    LogSink log_;
    LinuxFileManagerOptions options_;
};

}  // namespace velto
