#pragma once

#include <sys/types.h>

#include <filesystem>

namespace velto {

// An administrator's approval (`sudo <bundle>/libexec/VeltoProxyHelper
// --approve <uid>`): the bundle is writable by its owner, so root never runs
// the helper from it. The helper and its tools are copied into a root-owned
// folder, the units are pointed at that copy, the account joins the allow
// list, and the copy is started (by systemd when it runs, else directly).
class ProxyHelperApprover {
public:
    struct Paths {
        std::filesystem::path bundleHelperFolder;  // <bundle>/libexec
        std::filesystem::path bundleUnitFolder;    // <bundle>/lib/systemd
        std::filesystem::path approvedFolder;
        std::filesystem::path unitFolder;
        std::filesystem::path allowList;
        std::filesystem::path socketPath;
    };

    explicit ProxyHelperApprover(Paths paths);

    // The standard places, for the helper running at selfPath.
    static Paths standardPaths(const std::filesystem::path& selfPath);

    // Throws std::runtime_error with the reason.
    void approve(uid_t uid) const;

    // A unit template with "@HELPER@" replaced by the approved copy's path.
    static std::string unitText(const std::string& unitTemplate, const std::filesystem::path& helper);

private:
    void copyPrograms() const;
    void installUnits() const;
    void start() const;

    Paths paths_;
};

}  // namespace velto
