#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleUSBClientShare.hpp"

namespace velto {

// The USB devices clients forward to ports on this host's loopback, as
// they announce them, and the shell script that points the host's USB tools
// (usbmuxd clients, adb) at them. Shares live only in memory until the host
// quits; the script "ambervale-usb-env.sh" in the application folder is
// rewritten whole after every change and never read back.
//
// Names, labels and the script's own path are client or user text that
// ends up in a sourced script and in log lines: control characters in them
// are replaced there, so a line feed in a name can neither start a command
// nor forge a log line. The list keeps what the client sent.
//
// Safe to call from any thread: one lock guards the registry and the write.
class ClientUSBShares {
public:
    // script: where the env script is written.
    explicit ClientUSBShares(std::filesystem::path script);

    // The process's registry, writing $XDG_DATA_HOME/VeltoMacAmbervale/ambervale-usb-env.sh.
    static ClientUSBShares& shared();

    void addUSBShare(const AmbervaleUSBClientShare& share);
    void removeUSBShare(const std::string& id);
    // By case-folded name, then by id.
    std::vector<AmbervaleUSBClientShare> listUSBShares() const;
    const std::filesystem::path& usbEnvScriptURL() const { return script_; }

    // The script for these shares in list order: the first usbmux and the
    // first adb share are exported, every serial share gets a comment line.
    static std::string scriptText(const std::vector<AmbervaleUSBClientShare>& sorted,
                                  const std::filesystem::path& script);
    // Every C0 and C1 control character and DEL made U+FFFD.
    static std::string withoutControlCharacters(const std::string& text);

private:
    std::vector<AmbervaleUSBClientShare> sortedLocked() const;
    void writeUSBEnvScriptLocked() const;

    std::filesystem::path script_;
    mutable std::mutex lock_;
    std::map<std::string, AmbervaleUSBClientShare> registry_;
};

}  // namespace velto
