#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ILocalPeers.hpp"

namespace velto {

// Who is on the other end of a connection from this computer, proven by the
// kernel and by nothing a teammate's sandbox can set:
//
// 1. The peer's socket is looked up in the socket table (PeerSocketLookup):
//    the account that made it, its inode and its control group.
// 2. A socket made in a teammate's sandbox carries the sandbox's control
//    group (SandboxCgroup), named after the teammate by the sandbox's relay,
//    which runs outside the sandbox: that teammate's, wherever the socket is
//    held, and after the group is gone: every teammate group seen is
//    remembered. A socket of a group that is gone and was never seen as a
//    teammate's is `unknown`.
// 3. Sandboxes that run without a group of their own (where the host's group
//    cannot hold one) are found through their relays, the host's children
//    running velto-sandbox-exec, whose command line names the teammate; a
//    process below a relay that holds the socket makes it that teammate's.
//    Because a process can hold a socket where no descriptor shows it (in
//    flight over a Unix socket, in an io_uring), a socket of an account such
//    a sandbox runs under counts only when a process outside every sandbox
//    is found holding it; otherwise it is `unknown`.
// 4. Otherwise the socket's account decides: the host's is the owner's,
//    another one is that account's.
//
// Any doubt answers `unknown`: a walk up a process's parents that ends in a
// vanished parent or goes deeper than a sandbox runs, descriptors that may
// not be read, or the caller's deadline passing (step 3 reads every
// descriptor of the sandboxes and of the account: seconds, when a sandbox
// holds hundreds of thousands).
//
// Step 1 and 2 cost one netlink exchange and a look at the host's control
// group; step 3 runs only while such sandboxes run.
class LinuxLocalPeers final : public ILocalPeers {
public:
    struct Options {
        // Off: control groups are not taken as proof, so tests can try the
        // look at processes on a machine that has them.
        bool trustGroups = true;
    };

    explicit LinuxLocalPeers(Options options);
    LinuxLocalPeers() : LinuxLocalPeers(Options{}) {}
    static std::shared_ptr<LinuxLocalPeers> shared();

    enum class Answer { yes, no, doubt };
    // Whether `pid` runs below one of `relays` (the host's children): `no`
    // once the walk up its parents reaches the host or the first process,
    // `doubt` when a parent on the way is gone or the chain runs deeper than
    // any sandbox's.
    static Answer isBelow(pid_t pid, const std::vector<pid_t>& relays);

    std::optional<Peer> find(int fd) override;
    using ILocalPeers::partyOf;
    LocalParty partyOf(const LocalPeerSocket& socket, Deadline deadline) override;

private:
    struct Relay {
        pid_t pid = 0;
        std::string teammate;
    };
    struct Sandboxes {
        std::set<pid_t> processes;
        std::vector<uid_t> users;
    };
    enum class Group { teammate, present, gone };

    // The host's relays whose sandbox has no group of its own.
    std::vector<Relay> ungroupedRelays(const std::string& hostGroup) const;
    std::vector<pid_t> candidateRelays(const std::string& hostGroup) const;
    static std::vector<Relay> relaysOf(const std::vector<pid_t>& children);
    static LocalParty ofAccount(uid_t uid);
    // The teammate whose group `id` is or was; `gone` also when the look
    // over every group did not finish.
    Group lookUpGroup(const std::string& teammatesGroup, std::uint64_t id, std::string& teammate, Deadline deadline);
    bool scanGroups(const std::string& teammatesGroup, Deadline deadline);
    static Answer heldOutsideSandboxes(const LocalPeerSocket& socket, const std::vector<Relay>& relays,
                                       const Sandboxes& sandboxes, Deadline deadline);

    Options options_;
    std::mutex groupsLock_;
    // Every teammate group seen, by cgroup id: a socket keeps its group's
    // id after the group is removed.
    std::map<std::uint64_t, std::string> teammateGroups_;
    // Other groups seen: the kernel never gives an id twice.
    std::set<std::uint64_t> otherGroups_;
};

}  // namespace velto
