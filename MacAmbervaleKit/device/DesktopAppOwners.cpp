#include "MacAmbervaleKit/device/DesktopAppOwners.hpp"

#include <filesystem>
#include <string>

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::string programBaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// What a window is matched on, computed once per entry.
struct AppKey {
    const DesktopEntry* entry;
    std::string stem;     // the id without ".desktop", lower-cased
    std::string program;  // the base name of Exec='s program
};

std::vector<AppKey> appKeys(const std::vector<DesktopEntry>& entries) {
    std::vector<AppKey> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) {
        std::string stem = entry.id;
        if (stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
        const auto argv = entry.arguments();
        keys.push_back({&entry, UnicodeText::lowercased(stem), argv ? programBaseName(argv->front()) : std::string()});
    }
    return keys;
}

const DesktopEntry* matchedApp(const DesktopWindow& window, const std::vector<AppKey>& keys) {
    for (const auto& key : keys) {
        const auto& wmClass = key.entry->startupWMClass;
        if (!wmClass.empty() && (wmClass == window.wmClass || wmClass == window.wmInstance)) return key.entry;
    }
    const std::string lowerClass = UnicodeText::lowercased(window.wmClass);
    const std::string lowerInstance = UnicodeText::lowercased(window.wmInstance);
    for (const auto& key : keys) {
        if (!key.stem.empty() && (key.stem == lowerClass || key.stem == lowerInstance)) return key.entry;
    }
    const std::string executable = programBaseName(window.executable);
    for (const auto& key : keys) {
        if (!key.program.empty() && (key.program == window.wmInstance || key.program == executable)) return key.entry;
    }
    return nullptr;
}

}  // namespace

std::vector<const DesktopEntry*> DesktopAppOwners::owningApps(const std::vector<DesktopWindow>& windows,
                                                              const std::vector<DesktopEntry>& entries) {
    const auto keys = appKeys(entries);
    std::vector<const DesktopEntry*> apps;
    apps.reserve(windows.size());
    for (const auto& window : windows) apps.push_back(matchedApp(window, keys));
    return apps;
}

}  // namespace velto
