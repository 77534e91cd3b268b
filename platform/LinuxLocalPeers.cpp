#include "platform/LinuxLocalPeers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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
// How many control groups the look over all of them reads at most; a
// computer with more is one whose gone groups are not told from present ones.
constexpr std::size_t kMostGroups = 100000;
// Teammate groups remembered at most (sandboxes of every teammate since the
// host started).
constexpr std::size_t kMostTeammateGroups = 65536;

bool past(ILocalPeers::Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

LocalParty unknownParty(uid_t uid) { return LocalParty{LocalParty::Kind::unknown, {}, uid}; }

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

LocalParty LinuxLocalPeers::partyOf(const LocalPeerSocket& socket, Deadline deadline) {
    const std::string hostGroup = SandboxCgroup::folderOf();
    if (options_.trustGroups && socket.cgroup != 0 && !SandboxCgroup::mountPoint().empty()) {
        std::string teammate;
        switch (lookUpGroup(SandboxCgroup::teammatesParent(), socket.cgroup, teammate, deadline)) {
            case Group::teammate:
                return teammateParty(teammate, socket.uid);
            case Group::gone:
                return unknownParty(socket.uid);
            case Group::present:
                break;
        }
    }
    const auto relays = ungroupedRelays(hostGroup);
    Sandboxes sandboxes;
    for (const auto& relay : relays) {
        for (const pid_t pid : ProcessTable::descendants(relay.pid)) {
            if (past(deadline)) return unknownParty(socket.uid);
            switch (ProcessTable::holdsSocket(pid, socket.inode, deadline)) {
                case ProcessTable::Holding::held:
                    return teammateParty(relay.teammate, socket.uid);
                case ProcessTable::Holding::unreadable:
                    return unknownParty(socket.uid);
                case ProcessTable::Holding::notHeld:
                    break;
            }
            sandboxes.processes.insert(pid);
            if (auto user = ProcessTable::userOf(pid)) sandboxes.users.push_back(*user);
        }
    }
    const bool sandboxAccount =
        std::find(sandboxes.users.begin(), sandboxes.users.end(), socket.uid) != sandboxes.users.end();
    if (!sandboxAccount) return ofAccount(socket.uid);
    if (heldOutsideSandboxes(socket, relays, sandboxes, deadline) == Answer::yes) return ofAccount(socket.uid);
    return unknownParty(socket.uid);
}

LinuxLocalPeers::Group LinuxLocalPeers::lookUpGroup(const std::string& teammatesGroup, std::uint64_t id,
                                                    std::string& teammate, Deadline deadline) {
    std::lock_guard guard(groupsLock_);
    // The groups that are there now first: most sockets come from one.
    for (auto& [groupID, name] : SandboxCgroup::groupsIn(teammatesGroup)) {
        if (teammateGroups_.size() < kMostTeammateGroups) teammateGroups_.emplace(groupID, std::move(name));
    }
    const auto answer = [&]() -> std::optional<Group> {
        if (auto found = teammateGroups_.find(id); found != teammateGroups_.end()) {
            teammate = found->second;
            return Group::teammate;
        }
        if (otherGroups_.contains(id)) return Group::present;
        return std::nullopt;
    };
    if (auto known = answer()) return *known;
    if (!scanGroups(teammatesGroup, deadline)) return Group::gone;
    return answer().value_or(Group::gone);
}

// Reads every control group's id, depth first, noting the teammate groups
// among them by where they are. A group made after the look began may be
// missed: its socket then tells `unknown` until the next look.
bool LinuxLocalPeers::scanGroups(const std::string& teammatesGroup, Deadline deadline) {
    // Groups come and go (a scope for every terminal): the ids seen are
    // forgotten now and then and read again.
    if (otherGroups_.size() > kMostGroups) otherGroups_.clear();
    std::vector<std::string> folders{SandboxCgroup::mountPoint()};
    std::size_t seen = 0;
    while (!folders.empty()) {
        if (++seen > kMostGroups || past(deadline)) return false;
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        struct stat info{};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        const std::string name = folder.substr(folder.rfind('/') + 1);
        const auto teammate = SandboxCgroup::teammateOf(name);
        if (teammate && folder == teammatesGroup + "/" + name) {
            if (teammateGroups_.size() < kMostTeammateGroups) teammateGroups_.emplace(info.st_ino, *teammate);
        } else {
            otherGroups_.insert(info.st_ino);
        }
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) continue;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
            folders.push_back(folder + "/" + entry->d_name);
        }
        ::closedir(listing);
    }
    return true;
}

LocalParty LinuxLocalPeers::ofAccount(uid_t uid) {
    if (uid == ::geteuid()) return LocalParty{LocalParty::Kind::owner, {}, uid};
    return LocalParty{LocalParty::Kind::otherUser, {}, uid};
}

std::vector<LinuxLocalPeers::Relay> LinuxLocalPeers::ungroupedRelays(const std::string& hostGroup) const {
    // This process starts sandboxes only through TeammateSandbox.
    if (!TeammateSandbox::hasConfined()) return {};
    auto relays = relaysOf(candidateRelays(hostGroup));
    // Relays start in the host's group and make their teammates' groups
    // where teammatesParent() says (beside the host's leaf, if it has one).
    const std::string teammatesGroup = SandboxCgroup::teammatesParent();
    std::erase_if(relays, [&](const Relay& relay) {
        const std::string group = SandboxCgroup::folderName(relay.teammate);
        return options_.trustGroups && !teammatesGroup.empty() && !group.empty() &&
               SandboxCgroup::folderOf(relay.pid) == teammatesGroup + "/" + group;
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

// A sandbox's processes are below its relay; the walk up their parents
// stops at the host (a relay is its child) or at the first process. A parent
// that ends mid-walk, or a chain deeper than any sandbox runs, leaves it
// open which sandbox, if any, the process is in.
LinuxLocalPeers::Answer LinuxLocalPeers::isBelow(pid_t pid, const std::vector<pid_t>& relays) {
    const pid_t host = ::getpid();
    for (int depth = 0; depth < kDeepestSandbox; ++depth) {
        if (pid <= 1 || pid == host) return Answer::no;
        if (std::find(relays.begin(), relays.end(), pid) != relays.end()) return Answer::yes;
        const auto parent = ProcessTable::parentOf(pid);
        if (!parent) return Answer::doubt;
        pid = *parent;
    }
    return Answer::doubt;
}

// Slow (every process of the account is looked at), and needed only while a
// sandbox without a group of its own runs under the socket's account. Only a
// holder proven outside every sandbox answers yes.
LinuxLocalPeers::Answer LinuxLocalPeers::heldOutsideSandboxes(const LocalPeerSocket& socket,
                                                              const std::vector<Relay>& relays,
                                                              const Sandboxes& sandboxes, Deadline deadline) {
    std::vector<pid_t> relayPids;
    for (const auto& relay : relays) relayPids.push_back(relay.pid);
    for (const pid_t pid : ProcessTable::all()) {
        if (past(deadline)) return Answer::doubt;
        if (sandboxes.processes.contains(pid) || ProcessTable::userOf(pid) != socket.uid) continue;
        switch (ProcessTable::holdsSocket(pid, socket.inode, deadline)) {
            case ProcessTable::Holding::held:
                if (isBelow(pid, relayPids) == Answer::no) return Answer::yes;
                break;
            case ProcessTable::Holding::unreadable:
                // Only the deadline makes this a doubt: a process whose
                // descriptors may not be read is simply no holder we know.
                if (past(deadline)) return Answer::doubt;
                break;
            case ProcessTable::Holding::notHeld:
                break;
        }
    }
    return Answer::no;
}

}  // namespace velto
