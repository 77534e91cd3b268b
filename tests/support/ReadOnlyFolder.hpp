#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/PrivateMountNamespace.hpp"

namespace velto::test {

namespace readonlyfolder {

// The error a new entry in the folder meets, or 0 when the folder still takes
// one (the probe is removed again).
inline int refusalOf(const std::filesystem::path& folder) {
    const std::string probe = (folder / ".read-only-probe").string();
    if (::mkdir(probe.c_str(), 0700) != 0) return errno;
    ::rmdir(probe.c_str());
    return 0;
}

// Runs `body` with the refusal the folder shows now; answers why not.
inline std::string runRefused(const std::filesystem::path& folder, const std::function<void(int)>& body) {
    const int refusal = refusalOf(folder);
    if (refusal == 0) return folder.string() + " still takes changes";
    body(refusal);
    return {};
}

// The folder bound onto itself and made read-only, keeping the flags of the
// mount it lies on (a container may lock them).
inline std::string bindReadOnly(const std::filesystem::path& folder) {
    struct statvfs where {};
    if (::statvfs(folder.c_str(), &where) != 0) return std::string("statvfs: ") + std::strerror(errno);
    struct Kept {
        unsigned long onStat;
        unsigned long onMount;
    };
    static constexpr Kept kKept[] = {{ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},
                                     {ST_NOEXEC, MS_NOEXEC},   {ST_NOATIME, MS_NOATIME},
                                     {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
    unsigned long kept = 0;
    for (const Kept& flag : kKept) {
        if (where.f_flag & flag.onStat) kept |= flag.onMount;
    }
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) != 0) {
        return "a read-only bind mount of " + folder.string() + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace readonlyfolder

// Runs `body` while `folder` refuses every change, root's too, and hands it
// the error a change meets there. Permissions do not stop root: for root the
// folder is bound onto itself read-only in a private mount namespace
// (EROFS); for anyone else its permissions are set to read and search only
// (EACCES) and put back afterwards. Answers why the folder could not be made
// so, for the caller to skip with, or nothing when the body ran.
inline std::string whileReadOnly(const std::filesystem::path& folder, const std::function<void(int refusal)>& body) {
    if (::geteuid() == 0) {
        std::string refused;
        const std::string why = inPrivateMountNamespace([&] { return readonlyfolder::bindReadOnly(folder); },
                                                        [&] { refused = readonlyfolder::runRefused(folder, body); });
        return why.empty() ? refused : why;
    }
    namespace fs = std::filesystem;
    const fs::perms before = fs::status(folder).permissions();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    std::string refused;
    try {
        refused = readonlyfolder::runRefused(folder, body);
    } catch (...) {
        fs::permissions(folder, before);
        throw;
    }
    fs::permissions(folder, before);
    return refused;
}

}  // namespace velto::test
