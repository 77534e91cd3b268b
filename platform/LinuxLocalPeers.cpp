#include "platform/LinuxLocalPeers.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/PeerSocketLookup.hpp"
#include "platform/ProcessTable.hpp"
#include "platform/SandboxCgroup.hpp"
#include "platform/SandboxExecCommand.hpp"
#include "platform/TeammateSandbox.hpp"

namespace velto {
namespace {

// How far up a process's parents the walk to a relay goes.
constexpr int kDeepestSandbox = 64;
// How often the host's children are read before the reads agree.
constexpr int kChildReads = 4;

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

LocalParty teammateParty(const std::string& teammate, uid_t uid) {
    // A sandbox that names no teammate is nobody's to admit.
    if (teammate.empty()) return LocalParty{LocalParty::Kind::unknown, {}, uid};
    return LocalParty{LocalParty::Kind::teammate, teammate, uid};
}

}  // namespace

LinuxLocalPeers::LinuxLocalPeers(Options options) : options_(options) {}

std::shared_ptr<LinuxLocalPeers> LinuxLocalPeers::shared() {
    static const auto instance = std::make_shared<LinuxLocalPeers>();
    return instance;
}

std::optional<ILocalPeers::Peer> LinuxLocalPeers::find(int fd) { return PeerSocketLookup::find(fd); }

LocalParty LinuxLocalPeers::partyOf(const LocalPeerSocket& socket) {
    const std::string hostGroup = SandboxCgroup::folderOf();
    if (options_.trustGroups) {
        const auto groups = SandboxCgroup::groupsIn(hostGroup);
        if (auto found = groups.find(socket.cgroup); found != groups.end()) return teammateParty(found->second, socket.uid);
    }
    const auto relays = ungroupedRelays(hostGroup);
    Sandboxes sandboxes;
    for (const auto& relay : relays) {
        for (const pid_t pid : ProcessTable::descendants(relay.pid)) {
            if (ProcessTable::holdsSocket(pid, socket.inode)) return teammateParty(relay.teammate, socket.uid);
            sandboxes.processes.push_back(pid);
            if (auto user = ProcessTable::userOf(pid)) sandboxes.users.push_back(*user);
        }
    }
    const bool sandboxAccount =
        std::find(sandboxes.users.begin(), sandboxes.users.end(), socket.uid) != sandboxes.users.end();
    if (!sandboxAccount || heldOutsideSandboxes(socket, relays, sandboxes)) return ofAccount(socket.uid);
    return LocalParty{LocalParty::Kind::unknown, {}, socket.uid};
}

LocalParty LinuxLocalPeers::ofAccount(uid_t uid) {
    if (uid == ::geteuid()) return LocalParty{LocalParty::Kind::owner, {}, uid};
    return LocalParty{LocalParty::Kind::otherUser, {}, uid};
}

std::vector<LinuxLocalPeers::Relay> LinuxLocalPeers::ungroupedRelays(const std::string& hostGroup) const {
    // This process starts sandboxes only through TeammateSandbox.
    if (!TeammateSandbox::hasConfined()) return {};
    auto relays = relaysOf(candidateRelays(hostGroup));
    std::erase_if(relays, [&](const Relay& relay) {
        const std::string group = SandboxCgroup::folderName(relay.teammate);
        return options_.trustGroups && !hostGroup.empty() && !group.empty() &&
               SandboxCgroup::folderOf(relay.pid) == hostGroup + "/" + group;
    });
    return relays;
}

// A relay is the host's child, and one whose sandbox has no group of its
// own stays in the host's group: where groups are trusted and that group
// holds fewer processes than the host has threads, its processes are looked
// at instead of the children of each thread. A child that the host reaps
// while its children are being read can hide the next one from that read:
// that list is read until two reads agree.
std::vector<pid_t> LinuxLocalPeers::candidateRelays(const std::string& hostGroup) const {
    const pid_t host = ::getpid();
    if (options_.trustGroups && !hostGroup.empty()) {
        auto inGroup = SandboxCgroup::processesIn(hostGroup);
        if (inGroup.size() <= ProcessTable::threadCount(host)) {
            std::erase_if(inGroup, [&](pid_t pid) { return pid == host || ProcessTable::parentOf(pid) != host; });
            return inGroup;
        }
    }
    std::vector<pid_t> children = ProcessTable::children(host);
    for (int read = 1; read < kChildReads; ++read) {
        auto again = ProcessTable::children(host);
        if (again == children) break;
        children = std::move(again);
    }
    return children;
}

std::vector<LinuxLocalPeers::Relay> LinuxLocalPeers::relaysOf(const std::vector<pid_t>& children) {
    std::vector<Relay> relays;
    for (const pid_t child : children) {
        if (ProcessTable::programName(child) != SandboxExecCommand::kProgramName) continue;
        const auto words = ProcessTable::commandLine(child);
        if (words.size() < 2 || words[1] != SandboxExecCommand::kRelay) continue;
        const bool named = words.size() >= 4 && words[2] == SandboxExecCommand::kTeammateOption;
        relays.push_back(Relay{child, named ? words[3] : std::string()});
    }
    return relays;
}

bool LinuxLocalPeers::isBelow(pid_t pid, const std::vector<Relay>& relays) {
    const pid_t host = ::getpid();
    for (int depth = 0; depth < kDeepestSandbox && pid > 1 && pid != host; ++depth) {
        if (std::any_of(relays.begin(), relays.end(), [&](const Relay& relay) { return relay.pid == pid; })) {
            return true;
        }
        const auto parent = ProcessTable::parentOf(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

// Slow (every process of the account is looked at), and needed only while a
// sandbox without a group of its own runs under the socket's account.
bool LinuxLocalPeers::heldOutsideSandboxes(const LocalPeerSocket& socket, const std::vector<Relay>& relays,
                                           const Sandboxes& sandboxes) {
    for (const pid_t pid : ProcessTable::all()) {
        if (contains(sandboxes.processes, pid) || ProcessTable::userOf(pid) != socket.uid) continue;
        if (ProcessTable::holdsSocket(pid, socket.inode) && !isBelow(pid, relays)) return true;
    }
    return false;
}

}  // namespace velto
