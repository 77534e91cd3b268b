#pragma once

#include <filesystem>
#include <string>

namespace velto {

// Where the host keeps its files. The application folder is
// $XDG_DATA_HOME/VeltoMacAmbervale (default ~/.local/share/VeltoMacAmbervale);
// settings live in $XDG_CONFIG_HOME/VeltoMacAmbervale (default ~/.config/...).
// Both are read from the environment at each call, so tests point HOME or the
// XDG variables at a temporary folder.
namespace AppFolders {

inline constexpr const char* kApplicationName = "VeltoMacAmbervale";

// The application folder, created (0700) when missing.
std::filesystem::path applicationFolder();

// The application folder plus a named subfolder, created when missing
// ("Logs", "Scripts", "MCP", "Skills", "Automations", "Tenants", ...).
std::filesystem::path appSupportSubdirectory(const std::string& name);

// "Logs" under the application folder.
std::filesystem::path logsFolder();

// The settings folder, created (0700) when missing.
std::filesystem::path configFolder();

// The user's home folder ($HOME, else the password database).
std::filesystem::path homeFolder();

}  // namespace AppFolders
}  // namespace velto
