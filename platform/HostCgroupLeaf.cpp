#include "platform/HostCgroupLeaf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/SandboxCgroup.hpp"

namespace velto {
namespace {

std::string leafParentOf(const std::string& folder) { return folder.substr(0, folder.rfind('/')); }

bool endsInLeaf(const std::string& folder) {
    const std::string tail = "/" + std::string(SandboxCgroup::kHostLeaf);
    return folder.size() > tail.size() && folder.ends_with(tail);
}

bool hasDelegationMark(const std::string& folder) {
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8] = {};
        const ssize_t size = ::getxattr(folder.c_str(), name, value, sizeof(value) - 1);
        if (size > 0 && std::string_view(value, static_cast<std::size_t>(size)) == "1") return true;
    }
    return false;
}

std::string failedStep(const std::string& what, const std::string& where) {
    return what + " " + where + ": " + std::strerror(errno);
}

std::vector<std::string> offeredControllers(const std::string& group) {
    std::ifstream in(group + "/cgroup.controllers");
    std::vector<std::string> offered;
    for (std::string word; in >> word;) offered.push_back(word);
    return offered;
}

// Moves this process into `leaf`, made when missing; answers
// why it could not, with the group left as it was.
std::string moveIntoLeaf(const std::string& leaf) {
    const bool made = ::mkdir(leaf.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return failedStep("cannot make", leaf);
    if (SandboxCgroup::writeGroupFile(leaf + "/cgroup.procs", std::to_string(::getpid()))) return {};
    const std::string refused = failedStep("cannot move the host into", leaf);
    if (made) ::rmdir(leaf.c_str());
    return refused;
}

// Enables each of `controllers` the group offers; answers the ones it could
// not and the ones it does not offer.
std::string handDown(const std::string& group, const std::vector<std::string>& controllers) {
    const auto offered = offeredControllers(group);
    std::string missing;
    for (const auto& controller : controllers) {
        std::string failure;
        if (std::find(offered.begin(), offered.end(), controller) == offered.end()) {
            failure = "the group does not offer " + controller;
        } else if (!SandboxCgroup::writeGroupFile(group + "/cgroup.subtree_control", "+" + controller)) {
            failure = failedStep("cannot write +" + controller + " to", group + "/cgroup.subtree_control");
        }
        if (failure.empty()) continue;
        missing += (missing.empty() ? "" : "; ") + failure;
    }
    return missing;
}

}  // namespace

bool HostCgroupLeaf::isDelegated(const std::string& folder) {
    if (hasDelegationMark(folder)) return true;
    const uid_t self = ::geteuid();
    struct stat info{};
    return self != 0 && ::stat(folder.c_str(), &info) == 0 && info.st_uid == self &&
           ::faccessat(AT_FDCWD, (folder + "/cgroup.procs").c_str(), W_OK, AT_EACCESS) == 0;
}

HostCgroupLeaf::Outcome HostCgroupLeaf::enter(const std::vector<std::string>& controllers) {
    const std::string own = SandboxCgroup::folderOf();
    if (own.empty()) return {{}, "the host is in no cgroup v2 group"};
    // Already in a leaf of ours (a host that starts itself again in place).
    const bool inLeaf = endsInLeaf(own);
    const std::string group = inLeaf ? leafParentOf(own) : own;
    if (group == SandboxCgroup::mountPoint()) return {{}, "the host runs in the root control group"};
    if (!isDelegated(group)) {
        return {{}, "its control group " + group + " is not delegated to this account (no delegation mark" +
                        (::geteuid() == 0 ? std::string(")") : std::string(", and another owner)"))};
    }
    if (!inLeaf) {
        std::size_t others = 0;
        for (const pid_t pid : SandboxCgroup::processesIn(group)) others += pid == ::getpid() ? 0 : 1;
        if (others != 0) {
            return {{}, "its control group " + group + " also holds " + std::to_string(others) +
                            " other process" + (others == 1 ? "" : "es")};
        }
        const std::string leaf = group + "/" + std::string(SandboxCgroup::kHostLeaf);
        if (auto refused = moveIntoLeaf(leaf); !refused.empty()) return {{}, refused};
    }
    return {group, handDown(group, controllers)};
}

}  // namespace velto
