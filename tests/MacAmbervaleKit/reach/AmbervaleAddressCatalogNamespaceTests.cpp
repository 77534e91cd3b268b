// The catalog read from real interfaces: a private network namespace made by
// the test, with veth interfaces named and addressed like the host's own
// (en0, bridge0, utun2, utun4, awdl0), so getifaddrs and getnameinfo are the
// system's and nothing of this machine's network is touched.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"

namespace velto {
namespace {

// The system lists interfaces by index, and a veth pair's peer gets its
// index first: awdl0, en0, utun2, bridge0, llw9, utun4.
const char* const kSetup[] = {
    "ip link set lo up",
    "ip link add en0 type veth peer name awdl0",
    "ip link add bridge0 type veth peer name utun2",
    "ip link add utun4 type veth peer name llw9",
    "ip addr add 192.168.1.20/24 dev en0",
    "ip addr add 100.100.1.2/32 dev en0",
    "ip addr add 192.168.1.20/24 dev bridge0",  // the same host twice: en0 wins
    "ip addr add 192.168.2.1/24 dev bridge0",
    "ip addr add 10.8.0.5/32 dev utun2",  // a VPN's address: left out
    "ip addr add 100.64.0.1/32 dev utun2",
    "ip addr add 100.101.2.3/32 dev utun4",
    "ip addr add 10.0.0.4/24 dev awdl0",
    "ip addr add 10.0.0.9/24 dev llw9",
    "ip addr add 169.254.3.4/16 dev en0",
    "ip -6 addr add fd12::1/64 dev en0 nodad",
    "ip link set en0 up",
    "ip link set bridge0 up",
    "ip link set utun2 up",
    "ip link set utun4 up",
    "ip link set awdl0 up",
    // llw9 stays down: its address would be ignored twice over.
};

bool writeFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the child: a namespace of its own (and a user namespace when not root,
// mapped to root so `ip` keeps its capabilities), or the reason it failed.
std::string enterPrivateNetwork() {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    int flags = CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (uid != 0) {
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "cannot map the user namespace";
        }
    }
    for (const char* command : kSetup) {
        std::string quiet = std::string(command) + " 2>/dev/null";
        if (std::system(quiet.c_str()) != 0) return std::string("cannot run: ") + command;
    }
    return "";
}

std::string describe(const std::vector<AmbervaleDirectAddress>& list) {
    std::string out;
    for (const auto& a : list) out += a.id() + "@" + a.interface + " ";
    return out;
}

// Everything the catalog says about the namespace, as lines of text.
std::string readCatalog() {
    std::ostringstream out;
    out << "build " << describe(AmbervaleAddressCatalog::build(AmbervaleAddressCatalog::interfaceAddresses(false), 2222,
                                                             27821, 27822, std::string(" 203.0.113.7\n"), "T"))
        << "\n";
    auto current = AmbervaleAddressCatalog::current(1, 2, 3, std::nullopt, std::string("S"), true);
    out << "current " << describe(current) << (current.empty() ? "" : current.front().seenAt) << "\n";
    out << "lan ";
    for (const auto& host : AmbervaleAddressCatalog::lanHosts(false)) out << host << " ";
    out << "\nprimary " << AmbervaleAddressCatalog::primaryHost(false).value_or("none") << "\n";
    out << "first " << AmbervaleAddressCatalog::firstLANHost(current).value_or("none") << "\n";
    out << "ipv6 ";
    for (const auto& a : AmbervaleAddressCatalog::interfaceAddresses(true)) {
        if (a.family == AmbervaleInterfaceAddress::Family::ipv6) out << a.name << "=" << a.address << " ";
    }
    out << "\n";
    return out.str();
}

std::string runInPrivateNetwork() {
    int fds[2];
    if (::pipe(fds) != 0) return "SKIP pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string reason = enterPrivateNetwork();
        std::string text = reason.empty() ? readCatalog() : "SKIP " + reason;
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

std::string line(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.starts_with(key + " ")) return l.substr(key.size() + 1);
    }
    return "missing";
}

TEST(AmbervaleAddressCatalogNamespaceTests, ListsTheInterfacesOfAPrivateNetwork) {
    std::string text = runInPrivateNetwork();
    if (text.starts_with("SKIP ")) GTEST_SKIP() << "no private network namespace here: " << text.substr(5);

    EXPECT_EQ(line(text, "build"),
              "lan|192.168.1.20@en0 lan|192.168.2.1@bridge0 tailscale|100.100.1.2@en0 tailscale|100.64.0.1@utun2 "
              "tailscale|100.101.2.3@utun4 public|203.0.113.7@ ");
    // IPv6 addresses are read when asked for but never enter the catalog.
    EXPECT_EQ(line(text, "current"),
              "lan|192.168.1.20@en0 lan|192.168.2.1@bridge0 tailscale|100.100.1.2@en0 tailscale|100.64.0.1@utun2 "
              "tailscale|100.101.2.3@utun4 S");
    EXPECT_EQ(line(text, "lan"), "192.168.1.20 192.168.2.1 ");
    EXPECT_EQ(line(text, "primary"), "192.168.1.20");
    EXPECT_EQ(line(text, "first"), "192.168.1.20");
    std::string ipv6 = line(text, "ipv6");
    EXPECT_NE(ipv6.find("en0=fd12::1 "), std::string::npos) << ipv6;
    // Link-local addresses come without their "%en0" scope.
    EXPECT_NE(ipv6.find("=fe80::"), std::string::npos) << ipv6;
    EXPECT_EQ(ipv6.find('%'), std::string::npos) << ipv6;
}

}  // namespace
}  // namespace velto
