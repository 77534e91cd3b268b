#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "platform/LinuxLocalPeers.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/SandboxCgroup.hpp"
#include "platform/TeammateSandbox.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/SandboxAvailability.hpp"
#include "tests/support/ScratchDir.hpp"
#include "tests/support/SocketFolder.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using Kind = LocalParty::Kind;

constexpr uid_t kNobodyUID = 65534;

// A listener on a loopback address of the given family.
struct Listener {
    UniqueFd socket;
    std::uint16_t port = 0;

    explicit Listener(const char* address) {
        const bool v6 = std::string(address).find(':') != std::string::npos;
        socket.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
            in6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &in6.sin6_addr);
            // A dual-stack listener sees IPv4 clients as IPv4-mapped addresses.
            const int off = 0;
            ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
            in4.sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &in4.sin_addr);
            length = sizeof in4;
        }
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(socket.get(), 16) != 0) {
            throw std::runtime_error(std::string("cannot listen on ") + address);
        }
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&storage), &length);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                        : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    }

    UniqueFd accept() const { return UniqueFd(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

socklen_t socketAddress(const char* address, std::uint16_t port, sockaddr_storage& storage) {
    storage = {};
    if (std::string(address).find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        return sizeof in6;
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in4.sin_addr);
    return sizeof in4;
}

// A connection to `address`:`port` that leaves from `from`.
UniqueFd connectTo(const char* address, std::uint16_t port, const char* from) {
    sockaddr_storage source{};
    sockaddr_storage target{};
    const socklen_t sourceLength = socketAddress(from, 0, source);
    const socklen_t targetLength = socketAddress(address, port, target);
    UniqueFd client(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(client.get(), reinterpret_cast<sockaddr*>(&source), sourceLength) != 0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
        throw std::runtime_error(std::string("cannot connect to ") + address + " from " + from);
    }
    return client;
}

std::optional<LocalParty> partyOf(ILocalPeers& peers, int fd) {
    const auto peer = peers.find(fd);
    if (!peer || !peer->socket) return std::nullopt;
    return peers.partyOf(*peer->socket);
}

class LinuxLocalPeersTests : public ::testing::Test {
protected:
    LinuxLocalPeersTests() {
        tenant_ = dir_.path() / "Tenants" / "mate";
        for (const char* folder : {"Projects", "tmp", "bin"}) fs::create_directories(tenant_ / folder);
    }

    // Runs `command` in teammate "mate"'s sandbox on a thread of its own.
    std::future<ProcessResult> runInSandbox(const std::vector<std::string>& command) {
        TeammateConfinement confinement{.teammate = "mate", .tenantRoot = tenant_};
        auto confined = TeammateSandbox::shared().confine(confinement, command, {{"PATH", "/usr/bin:/bin"}},
                                                          tenant_ / "Projects", TeammateSandbox::Streams::pipes);
        return std::async(std::launch::async, [confined] {
            return ProcessRunner::shared().run(ProcessRequest{.argv = confined.argv,
                                                              .environment = confined.environment,
                                                              .timeout = std::chrono::seconds(120)});
        });
    }

    ScratchDir dir_;
    fs::path tenant_;
};

TEST_F(LinuxLocalPeersTests, ThisProcessesLoopbackPeersAreTheOwnersOnEveryFamily) {
    struct Case {
        const char* listen;
        const char* from;
    };
    const std::vector<Case> cases{{"127.0.0.1", "127.0.0.1"},
                                  {"127.0.0.1", "127.0.0.2"},
                                  {"::1", "::1"},
                                  // IPv4 client of a dual-stack listener: an IPv4-mapped peer.
                                  {"::", "127.0.0.1"}};
    LinuxLocalPeers peers;
    for (const auto& c : cases) {
        Listener listener(c.listen);
        const bool mapped = std::string(c.listen) == "::";
        const auto client = connectTo(mapped ? c.from : c.listen, listener.port, c.from);
        const auto server = listener.accept();
        const auto peer = peers.find(server.get());
        ASSERT_TRUE(peer && peer->socket) << c.listen << " from " << c.from;
        struct stat info{};
        ::fstat(client.get(), &info);
        EXPECT_EQ(peer->socket->inode, info.st_ino) << c.from;
        EXPECT_EQ(peer->socket->uid, ::geteuid()) << c.from;
        EXPECT_EQ(peers.partyOf(*peer->socket), (LocalParty{Kind::owner, {}, ::geteuid()})) << c.from;
    }
}

TEST_F(LinuxLocalPeersTests, APeerWhoseSocketClosedIsLocalWithoutASocket) {
    LinuxLocalPeers peers;
    Listener listener("127.0.0.1");
    auto client = connectTo("127.0.0.1", listener.port, "127.0.0.1");
    const auto server = listener.accept();
    client.reset();
    const auto peer = peers.find(server.get());
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->socket);
}

TEST_F(LinuxLocalPeersTests, TeammateGroupNamesCarryAnyIdAndNothingElseReadsAsOne) {
    for (const std::string& id : std::vector<std::string>{"mate", "u_3f2a-9c", "a/b c", std::string("\xff\x01", 2)}) {
        const auto name = SandboxCgroup::folderName(id);
        EXPECT_TRUE(name.starts_with(SandboxCgroup::kPrefix)) << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(SandboxCgroup::teammateOf(name), id);
    }
    EXPECT_EQ(SandboxCgroup::folderName(std::string(200, 'x')), "");
    for (const char* name : {"velto-teammate-", "velto-teammate-6", "velto-teammate-zz", "user.slice", "6d617465"}) {
        EXPECT_EQ(SandboxCgroup::teammateOf(name), std::nullopt) << name;
    }
}

// Whether the sandboxes of teammate "mate" run in a control group of their
// own, which only a host whose group it may write makes.
bool mateHasAGroup() {
    for (const auto& [id, teammate] : SandboxCgroup::groupsIn(SandboxCgroup::folderOf())) {
        if (teammate == "mate") return true;
    }
    return false;
}

// A process of the teammate's sandbox connects with bash; with control groups
// as proof and by its descriptors alone, it is the teammate's.
TEST_F(LinuxLocalPeersTests, ASandboxedProcessIsItsTeammatesWithGroupsAndByItsDescriptors) {
    if (auto reason = test::sandboxUnavailable()) GTEST_SKIP() << *reason;
    Listener listener("127.0.0.1");
    auto done = runInSandbox(
        {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + "; read -u 3 line"});
    const auto server = listener.accept();
    ASSERT_TRUE(server);
    const std::string hostGroup = SandboxCgroup::folderOf();
    if (!hostGroup.empty() && ::access(hostGroup.c_str(), W_OK) == 0) {
        EXPECT_TRUE(mateHasAGroup()) << "the relay makes and joins the teammate's group in " << hostGroup;
    }
    for (const bool trustGroups : {true, false}) {
        LinuxLocalPeers peers({.trustGroups = trustGroups});
        const auto party = partyOf(peers, server.get());
        ASSERT_TRUE(party) << trustGroups;
        EXPECT_EQ(party->kind, Kind::teammate) << trustGroups;
        EXPECT_EQ(party->teammate, "mate") << trustGroups;
    }
    ASSERT_EQ(::write(server.get(), "go\n", 3), 3);
    EXPECT_TRUE(done.get().succeeded());
    EXPECT_FALSE(mateHasAGroup()) << "the last relay of the teammate removes its empty group";
}

// The sandbox hides its connection from its descriptors: sent in flight to a
// socket pair of its own and closed. Its control group still names it; where
// groups are not taken as proof it is nobody's, never the owner's.
TEST_F(LinuxLocalPeersTests, AConnectionTheSandboxHidesIsNeverTheOwners) {
    if (auto reason = test::sandboxUnavailable()) GTEST_SKIP() << *reason;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    Listener listener("127.0.0.1");
    const std::string script =
        "import socket,sys\n"
        "port=int(sys.argv[1])\n"
        "hidden=socket.create_connection(('127.0.0.1',port))\n"
        "a,b=socket.socketpair()\n"
        "socket.send_fds(a,[b'x'],[hidden.fileno()])\n"
        "hidden.close()\n"
        "told=socket.create_connection(('127.0.0.1',port))\n"
        "told.recv(1)\n";
    auto done = runInSandbox({"/usr/bin/python3", "-c", script, std::to_string(listener.port)});
    const auto hidden = listener.accept();
    // The second connection comes once the first is out of sight.
    const auto told = listener.accept();
    ASSERT_TRUE(hidden && told);
    const auto groupsWork = mateHasAGroup();
    for (const bool trustGroups : {true, false}) {
        LinuxLocalPeers peers({.trustGroups = trustGroups});
        const auto party = partyOf(peers, hidden.get());
        ASSERT_TRUE(party) << trustGroups;
        EXPECT_NE(party->kind, Kind::owner) << trustGroups;
        if (trustGroups && groupsWork) {
            EXPECT_EQ(party->kind, Kind::teammate);
            EXPECT_EQ(party->teammate, "mate");
        }
        if (!trustGroups) {
            EXPECT_EQ(party->kind, Kind::unknown);
        }
    }
    ASSERT_EQ(::write(told.get(), "x", 1), 1);
    EXPECT_TRUE(done.get().succeeded());
}

// A chain of `depth` processes below this one, each the parent of the next;
// the deepest waits until the chain is ended. Answers every pid, top first.
struct ProcessChain {
    std::vector<pid_t> pids;
    pid_t top = 0;
    UniqueFd release;

    explicit ProcessChain(int depth) {
        int told[2], hold[2];
        if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        top = ::fork();
        if (top == 0) {
            ::close(hold[1]);
            for (int level = 0; level < depth; ++level) {
                const pid_t self = ::getpid();
                [[maybe_unused]] auto written = ::write(told[1], &self, sizeof self);
                if (level + 1 == depth) break;
                const pid_t next = ::fork();
                if (next != 0) {
                    ::waitpid(next, nullptr, 0);
                    ::_exit(0);
                }
            }
            char byte;
            [[maybe_unused]] auto got = ::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(hold[0]);
        release.reset(hold[1]);
        pid_t pid;
        while (static_cast<int>(pids.size()) < depth && ::read(told[0], &pid, sizeof pid) == sizeof pid) {
            pids.push_back(pid);
        }
        ::close(told[0]);
    }
    ~ProcessChain() {
        release.reset();
        ::waitpid(top, nullptr, 0);
    }
};

TEST_F(LinuxLocalPeersTests, TheWalkToARelayAnswersDoubtForADeepChainOrAVanishedProcess) {
    using Answer = LinuxLocalPeers::Answer;
    ProcessChain chain(80);
    ASSERT_EQ(chain.pids.size(), 80u);
    const std::vector<pid_t> relay{chain.pids[0]};
    EXPECT_EQ(LinuxLocalPeers::isBelow(chain.pids[10], relay), Answer::yes);
    // Deeper than any sandbox runs: which sandbox, if any, is not known.
    EXPECT_EQ(LinuxLocalPeers::isBelow(chain.pids[79], relay), Answer::doubt);
    // The chain's top is this process's child: the walk reaches the host.
    EXPECT_EQ(LinuxLocalPeers::isBelow(chain.pids[10], {}), Answer::no);
    // A process that ended has no parent to read.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    EXPECT_EQ(LinuxLocalPeers::isBelow(ended, relay), Answer::doubt);
}

// Where the sandbox is found by its descriptors, a deadline that passed
// answers unknown instead of walking on.
TEST_F(LinuxLocalPeersTests, ALookAtProcessesPastItsDeadlineIsUnknown) {
    if (auto reason = test::sandboxUnavailable()) GTEST_SKIP() << *reason;
    Listener listener("127.0.0.1");
    auto done = runInSandbox(
        {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + "; read -u 3 line"});
    const auto server = listener.accept();
    ASSERT_TRUE(server);
    LinuxLocalPeers peers({.trustGroups = false});
    const auto peer = peers.find(server.get());
    ASSERT_TRUE(peer && peer->socket);
    EXPECT_EQ(peers.partyOf(*peer->socket, std::chrono::steady_clock::now()).kind, Kind::unknown);
    EXPECT_EQ(peers.partyOf(*peer->socket).kind, Kind::teammate);
    ASSERT_EQ(::write(server.get(), "go\n", 3), 3);
    EXPECT_TRUE(done.get().succeeded());
}

// The sandbox hands its connection to a process outside (here, this test)
// over a Unix socket and ends, and with it its group. The host that saw the
// group still names the teammate; one that never saw it cannot tell whose
// the gone group was, and answers unknown, never the owner.
TEST_F(LinuxLocalPeersTests, AConnectionFromAGroupThatIsGoneStaysTheTeammatesOrIsUnknown) {
    if (auto reason = test::sandboxUnavailable()) GTEST_SKIP() << *reason;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string hostGroup = SandboxCgroup::folderOf();
    if (hostGroup.empty() || ::access(hostGroup.c_str(), W_OK) != 0) GTEST_SKIP() << "no group of ours can be made";
    const fs::path handPath = tenant_ / "tmp" / "hand.sock";
    // Bound through the folder's descriptor: the scratch tree may lie deeper
    // than a socket's path can be long.
    UniqueFd handFolder(::open((tenant_ / "tmp").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(handFolder.get(), 0) << std::strerror(errno);
    sockaddr_un address =
        test::unixSocketAddress("/proc/self/fd/" + std::to_string(handFolder.get()) + "/hand.sock");
    UniqueFd hand(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(hand.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(hand.get(), 1), 0);
    ::chmod(handPath.c_str(), 0777);
    ::chmod((tenant_ / "tmp").c_str(), 01777);
    Listener listener("127.0.0.1");
    const std::string script =
        "import socket,sys\n"
        "c=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
        "h=socket.socket(socket.AF_UNIX)\n"
        "h.connect('/tmp/hand.sock')\n"
        "socket.send_fds(h,[b'x'],[c.fileno()])\n"
        "h.recv(1)\n";
    auto done = runInSandbox({"/usr/bin/python3", "-c", script, std::to_string(listener.port)});
    const auto server = listener.accept();
    ASSERT_TRUE(server);
    LinuxLocalPeers seeing;
    const auto peer = seeing.find(server.get());
    ASSERT_TRUE(peer && peer->socket);
    ASSERT_EQ(seeing.partyOf(*peer->socket), (LocalParty{Kind::teammate, "mate", peer->socket->uid}));

    const UniqueFd handed(::accept4(hand.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(handed);
    char byte;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ASSERT_EQ(::recvmsg(handed.get(), &message, 0), 1);
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    ASSERT_TRUE(header && header->cmsg_type == SCM_RIGHTS);
    int received = -1;
    std::memcpy(&received, CMSG_DATA(header), sizeof received);
    const UniqueFd heldHere(received);
    ASSERT_EQ(::write(handed.get(), "x", 1), 1);
    EXPECT_TRUE(done.get().succeeded());
    EXPECT_FALSE(mateHasAGroup()) << "the sandbox's group is gone with it";

    const auto again = seeing.find(server.get());
    ASSERT_TRUE(again && again->socket) << "this test holds the sandbox's socket";
    EXPECT_EQ(again->socket->cgroup, peer->socket->cgroup);
    EXPECT_EQ(seeing.partyOf(*again->socket).kind, Kind::teammate);
    EXPECT_EQ(seeing.partyOf(*again->socket).teammate, "mate");
    LinuxLocalPeers fresh;
    EXPECT_EQ(fresh.partyOf(*again->socket).kind, Kind::unknown);
}

TEST_F(LinuxLocalPeersTests, AnotherAccountsProcessIsThatAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another account";
    Listener listener("127.0.0.1");
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(kNobodyUID, kNobodyUID, kNobodyUID) != 0 || ::setresuid(kNobodyUID, kNobodyUID, kNobodyUID) != 0) ::_exit(1);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        char byte;
        ::read(fd, &byte, 1);
        ::_exit(0);
    }
    const auto server = listener.accept();
    LinuxLocalPeers peers;
    const auto party = partyOf(peers, server.get());
    ASSERT_TRUE(party);
    EXPECT_EQ(*party, (LocalParty{Kind::otherUser, {}, kNobodyUID}));
    ASSERT_EQ(::write(server.get(), "x", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velto::test
