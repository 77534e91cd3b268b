#pragma once

#include <memory>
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
//    held.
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

    std::optional<Peer> find(int fd) override;
    LocalParty partyOf(const LocalPeerSocket& socket) override;

private:
    struct Relay {
        pid_t pid = 0;
        std::string teammate;
    };
    struct Sandboxes {
        std::vector<pid_t> processes;
        std::vector<uid_t> users;
    };

    // The host's relays whose sandbox has no group of its own.
    std::vector<Relay> ungroupedRelays(const std::string& hostGroup) const;
    std::vector<pid_t> candidateRelays(const std::string& hostGroup) const;
    static std::vector<Relay> relaysOf(const std::vector<pid_t>& children);
    static LocalParty ofAccount(uid_t uid);
    static bool isBelow(pid_t pid, const std::vector<Relay>& relays);
    static bool heldOutsideSandboxes(const LocalPeerSocket& socket, const std::vector<Relay>& relays,
                                     const Sandboxes& sandboxes);

    Options options_;
};

}  // namespace velto
