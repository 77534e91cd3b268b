#include "platform/AppFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velto::AppFolders {
namespace {

std::filesystem::path ensureFolder(const std::filesystem::path& path) {
    std::error_code ignored;
    if (std::filesystem::create_directories(path, ignored)) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
    }
    return path;
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under home.
std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return homeFolder() / fallback;
}

}  // namespace

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path applicationFolder() {
    return ensureFolder(xdgFolder("XDG_DATA_HOME", ".local/share") / kApplicationName);
}

std::filesystem::path appSupportSubdirectory(const std::string& name) {
    return ensureFolder(applicationFolder() / name);
}

std::filesystem::path logsFolder() { return appSupportSubdirectory("Logs"); }

std::filesystem::path configFolder() {
    return ensureFolder(xdgFolder("XDG_CONFIG_HOME", ".config") / kApplicationName);
}

}  // namespace velto::AppFolders
