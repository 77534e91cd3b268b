#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velto {

// An administrator's approval (`sudo <bundle>/libexec/VeltoProxyHelper
// --approve <uid>`): the helper and its tools are copied into a root-owned
// folder, the units are pointed at that copy, the account joins the allow
// list, and the copy is started (by systemd when it runs, else directly).
//
// Root copies only what no other account can change: every file it reads
// from the bundle, and every folder above it, must be root's alone
// (RootOwnedPath), and each is copied from the very descriptor that was
// checked. All files are staged beside their final names and renamed into
// place only once every one of them is ready, so a refused or failed
// approval installs nothing.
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

    // Throws std::runtime_error with the reason (naming the file refused).
    void approve(uid_t uid) const;
    // The approval without the root check and without starting the helper.
    void install(uid_t uid) const;

    // Called after each bundle file passed its checks and before it is
    // copied; tests swap files there.
    void setAfterSourceChecked(std::function<void(const std::filesystem::path&)> hook) {
        afterSourceChecked_ = std::move(hook);
    }

    // A unit template with "@HELPER@" replaced by the approved copy's path.
    static std::string unitText(const std::string& unitTemplate, const std::filesystem::path& helper);

private:
    void start() const;

    Paths paths_;
    std::function<void(const std::filesystem::path&)> afterSourceChecked_;
};

}  // namespace velto
