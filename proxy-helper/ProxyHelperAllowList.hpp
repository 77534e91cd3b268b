#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>

namespace velto {

// The accounts an administrator approved to call the helper, one
// "allow-uid <N>" line each. Root always may. The file only counts when
// root owns it and nobody else can write it, as must its folder.
class ProxyHelperAllowList {
public:
    static constexpr const char* defaultPath = "/etc/velto/proxy-helper.conf";

    // owner is the account that must own the file and its folder (root,
    // except in tests that run unprivileged).
    explicit ProxyHelperAllowList(std::filesystem::path path = defaultPath, uid_t owner = 0);

    // The approved uids; empty when the file is missing, unsafe or unreadable.
    std::set<uid_t> uids() const;
    bool allows(uid_t uid) const { return uid == 0 || uids().count(uid) > 0; }
    // Adds uid and rewrites the file atomically (mode 0644), making the
    // folder (0755) when missing.
    void add(uid_t uid) const;

    static std::set<uid_t> parse(const std::string& text);

private:
    bool trusted(const std::filesystem::path& path) const;

    std::filesystem::path path_;
    uid_t owner_;
};

}  // namespace velto
