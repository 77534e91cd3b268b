#pragma once

#include <filesystem>
#include <string>

namespace velto {

// This machine's stable hardware-level id, from which the cloud client
// derives the machine id it registers under.
class PlatformUUID {
public:
    // The systemd machine id (/etc/machine-id), trimmed and lower-cased;
    // empty when the file is missing, unreadable or blank.
    static std::string read(const std::filesystem::path& file = "/etc/machine-id");
};

}  // namespace velto
