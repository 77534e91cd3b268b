#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/http/HTTPClient.hpp"
#include "protocol/http/ThisComputerAddress.hpp"
#include "tests/support/ModelStandIn.hpp"

namespace velto {

namespace ThisComputerAddress {
// Failures name the kind rather than its bytes.
void PrintTo(Verdict::Kind kind, std::ostream* out) {
    *out << (kind == Verdict::Kind::thisComputer ? "thisComputer"
             : kind == Verdict::Kind::undecided  ? "undecided"
                                                 : "otherComputer");
}
}  // namespace ThisComputerAddress

namespace {

using test::ModelStandIn;
using Kind = ThisComputerAddress::Verdict::Kind;

Kind kindOf(std::string_view address) { return ThisComputerAddress::check(address).kind; }

// The numeric addresses of this computer's interfaces, loopback included.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                        sizeof text);
        } else {
            continue;
        }
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

TEST(ThisComputerAddress, LoopbackUnspecifiedLinkLocalAndMappedFormsAreThisComputer) {
    for (const char* address : {"127.0.0.1", "127.1.2.3", "127.255.255.254", "::1", "::ffff:127.0.0.1",
                                "::ffff:127.9.9.9", "::127.0.0.1", "0.0.0.0", "0.1.2.3", "::", "::ffff:0.0.0.0",
                                "169.254.0.1", "169.254.169.254", "::ffff:169.254.1.1", "fe80::1", "febf::1"}) {
        EXPECT_EQ(kindOf(address), Kind::thisComputer) << address;
    }
}

TEST(ThisComputerAddress, AddressesOfOtherComputersAreNot) {
    for (const char* address : {"8.8.8.8", "93.184.216.34", "128.0.0.1", "126.255.255.255", "169.253.255.255",
                                "169.255.0.1", "2001:db8::1", "::ffff:8.8.8.8", "fec0::1", "ff02::1"}) {
        EXPECT_EQ(kindOf(address), Kind::otherComputer) << address;
    }
}

// Text that is no address cannot be told apart from this computer: the
// prerequisite check of a reused connection fails closed on it.
TEST(ThisComputerAddress, TextThatIsNoAddressIsUndecided) {
    for (const char* text : {"not an address", "", "fe80::1%lo"}) {
        const auto verdict = ThisComputerAddress::check(std::string_view(text));
        EXPECT_EQ(verdict.kind, Kind::undecided) << text;
        EXPECT_EQ(verdict.reason, "not a numeric address") << text;
    }
}

TEST(ThisComputerAddress, EveryAddressOfThisComputersInterfacesIsThisComputer) {
    const auto addresses = interfaceAddresses();
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
        EXPECT_EQ(kindOf(address), Kind::thisComputer) << address;
        if (address.find(':') == std::string::npos) {
            EXPECT_EQ(kindOf("::ffff:" + address), Kind::thisComputer) << address;
        }
    }
}

TEST(ThisComputerAddress, ANameIsCheckedByEveryAddressItResolvesTo) {
    const auto localhost = ThisComputerAddress::firstLocalAddressOf("localhost");
    ASSERT_TRUE(localhost.has_value());
    EXPECT_EQ(localhost->verdict.kind, Kind::thisComputer) << localhost->address;
    for (const char* address : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        const auto local = ThisComputerAddress::firstLocalAddressOf(address);
        ASSERT_TRUE(local.has_value()) << address;
        EXPECT_EQ(local->address, address);
        EXPECT_EQ(local->verdict.kind, Kind::thisComputer) << address;
    }
    EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("8.8.8.8").has_value());
    EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("no-such-name.invalid").has_value());
}

HTTPRequest modelsRequest(const std::string& origin, bool otherComputersOnly) {
    HTTPRequest request;
    request.url = origin + "/models";
    request.otherComputersOnly = otherComputersOnly;
    return request;
}

std::string refusalOf(const HTTPClient& client, const HTTPRequest& request) {
    try {
        client.perform(request);
    } catch (const HTTPError& error) {
        return error.what();
    }
    return "answered";
}

// A request made for a teammate reaches no server on this computer, by
// address or by a name of it, and the server hears nothing of it.
TEST(ThisComputerAddress, ARequestForOtherComputersOnlyNeverReachesAServerHere) {
    ModelStandIn standIn;
    HTTPClient client;
    const std::string port = std::to_string(standIn.port());
    for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                     "http://[::ffff:127.0.0.1]:" + port, "http://127.1:" + port,
                                     "http://2130706433:" + port}) {
        const std::string refusal = refusalOf(client, modelsRequest(origin, true));
        EXPECT_EQ(refusal.rfind("Refused: ", 0), 0u) << origin << ": " << refusal;
        EXPECT_NE(refusal.find("is this computer"), std::string::npos) << refusal;
    }
    EXPECT_TRUE(standIn.requests().empty()) << standIn.requests().dump();
}

// The owner's request may use a server here; a teammate's request to the
// same place is refused though the owner's connection is kept alive for
// reuse, since the check is made on the connection's address every time.
TEST(ThisComputerAddress, AConnectionTheOwnerKeptIsNotReusedForATeammate) {
    ModelStandIn standIn;
    standIn.script(Json::array({{{"status", 200}, {"pieces", {"{}"}}}}));
    HTTPClient client;
    const HTTPResponse owners = client.perform(modelsRequest(standIn.origin(), false));
    EXPECT_EQ(owners.status, 200);
    const std::string refusal = refusalOf(client, modelsRequest(standIn.origin(), true));
    EXPECT_EQ(refusal.rfind("Refused: 127.0.0.1 is this computer", 0), 0u) << refusal;
    EXPECT_EQ(standIn.requests().size(), 1u) << standIn.requests().dump();
}


// ---- Addresses the kernel routes here -------------------------------------

// Runs `body` on a thread of its own in a network namespace made for it, once
// the `setup` commands have run there (they inherit the thread's namespace):
// nothing of this computer's own network is touched, and the namespace goes
// with the thread. Answers why it could not be made, or nothing once the
// body ran.
std::string inPrivateNetwork(const std::vector<std::string>& setup, const std::function<void()>& body) {
    std::string why;
    std::thread thread([&] {
        // A network namespace belongs to a thread, not to the whole process.
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        for (const auto& command : setup) {
            if (std::system((command + " 2>/dev/null").c_str()) != 0) {
                why = "cannot run: " + command;
                return;
            }
        }
        body();
    });
    thread.join();
    return why;
}

// A range the kernel delivers here without any interface holding it, as
// `ip route add local` makes one (IPv4 and IPv6), in the test's namespace.
const std::vector<std::string> kLocallyRouted = {
    "ip link set lo up",
    "ip route add local 10.231.88.0/24 dev lo",
    "ip -6 route add local 2001:db8:88::/64 dev lo",
};

// A listener on every address of the calling thread's namespace; answers
// its descriptor and port.
std::pair<int, int> listenerOnEveryAddress() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    }
    return {fd, ntohs(any.sin_port)};
}

// Whether a connection waits to be accepted (nothing is waited for).
bool connectionWaits(int listener) {
    pollfd entry{listener, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// A plain TCP connection from here, as anyone on this computer could make.
bool plainConnectionReaches(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return reached;
}

TEST(ThisComputerAddress, AnAddressTheKernelRoutesHereIsThisComputer) {
    const std::string why = inPrivateNetwork(kLocallyRouted, [] {
        const std::pair<const char*, Kind> rows[] = {
            {"10.231.88.9", Kind::thisComputer},       {"10.231.88.200", Kind::thisComputer},
            {"::ffff:10.231.88.9", Kind::thisComputer}, {"::10.231.88.9", Kind::thisComputer},
            {"2001:db8:88::9", Kind::thisComputer},     {"10.231.89.9", Kind::otherComputer},
            {"::ffff:10.231.89.9", Kind::otherComputer}, {"2001:db8:89::9", Kind::otherComputer},
        };
        for (const auto& [address, kind] : rows) {
            const auto verdict = ThisComputerAddress::check(std::string_view(address));
            EXPECT_EQ(verdict.kind, kind) << address << ": " << verdict.reason;
        }
        const auto local = ThisComputerAddress::firstLocalAddressOf("10.231.88.9");
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->verdict.kind, Kind::thisComputer);
        EXPECT_EQ(ThisComputerAddress::refusal("10.231.88.9", local->address, local->verdict),
                  "Refused: 10.231.88.9 is this computer; a request made for a teammate goes to other computers only");
        EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("10.231.89.9").has_value());
    });
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
}

// The check on each new socket: a listener on every address hears a plain
// connection to the locally routed address, and nothing of a teammate's
// request there.
TEST(ThisComputerAddress, ATeammatesRequestToALocallyRoutedAddressReachesNoServer) {
    const std::string why = inPrivateNetwork(kLocallyRouted, [] {
        const auto [listener, port] = listenerOnEveryAddress();
        ASSERT_TRUE(plainConnectionReaches("10.231.88.9", port)) << "the local route delivers here";
        const int heard = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(heard, 0);
        ::close(heard);

        HTTPRequest request = modelsRequest("http://10.231.88.9:" + std::to_string(port), true);
        // Bounds only a run where the request got through, which no server answers.
        request.idleTimeout = std::chrono::seconds(5);
        EXPECT_EQ(refusalOf(HTTPClient(), request),
                  "Refused: 10.231.88.9 is this computer; a request made for a teammate goes to other computers only");
        EXPECT_FALSE(connectionWaits(listener)) << "the listener heard the teammate's request";
        ::close(listener);
    });
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
}

// ---- Rules that route by the connection, not by the address alone ---------

// Table 103 delivers two ranges here; the main table sends them to another
// computer (a veth link whose far end answers nothing). Which one a
// connection takes is up to the policy rule each case adds. IPv4
// connections there come from this side's own address, where the
// listener's replies find their way back whatever the rule.
const std::vector<std::string> kRoutedByRule = {
    "ip link set lo up",
    "ip link add other0 type veth peer name other1",
    "ip link set other0 up",
    "ip link set other1 up",
    "ip addr add 10.231.95.1/24 dev other0",
    "ip -6 addr add fd95::1/64 dev other0 nodad",
    "ip route add 10.231.93.0/24 via 10.231.95.2",
    "ip -6 route add fd93::/64 via fd95::2",
    "ip route add local 10.231.93.0/24 dev lo table 103 src 10.231.95.1",
    "ip -6 route add local fd93::/64 dev lo table 103",
};

// A listener on every IPv4 and IPv6 address; answers its descriptor and
// port. Transparent, as a proxy's listener is: it answers for addresses no
// interface holds, which IPv4 otherwise refuses to send from.
std::pair<int, int> dualStackListener() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int no = 0, yes = 1;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    socklen_t length = sizeof any;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TRANSPARENT, &yes, sizeof yes) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&any), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    }
    return {fd, ntohs(any.sin6_port)};
}

// `address` and `port` as a socket address.
sockaddr_in6 ipv6Target(const std::string& address, int port) {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<std::uint16_t>(port));
    // IPv4 text is taken in its mapped form: one socket family for every row.
    const std::string text = address.find(':') == std::string::npos ? "::ffff:" + address : address;
    if (::inet_pton(AF_INET6, text.c_str(), &target.sin6_addr) != 1) throw std::invalid_argument(address);
    return target;
}

// Whether a plain connection from `socket` reaches `listener` (the one it
// makes is taken and closed there).
bool reachesListener(int socket, const std::string& address, int port, int listener) {
    const sockaddr_in6 target = ipv6Target(address, port);
    const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    ::close(socket);
    if (!connected) return false;
    const int heard = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (heard >= 0) ::close(heard);
    return heard >= 0;
}

// A socket as the host makes one for a teammate's request: bound to a
// source port before it connects.
int boundTCPSocket() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    return fd;
}

// The calling thread makes its sockets (and opens files) as `user` while
// this lives; sockets are owned by the thread's file-system user.
class FileUserOfThisThread {
public:
    explicit FileUserOfThisThread(uid_t user) : before_(::syscall(SYS_setfsuid, user)) {}
    ~FileUserOfThisThread() { ::syscall(SYS_setfsuid, before_); }
    FileUserOfThisThread(const FileUserOfThisThread&) = delete;
    FileUserOfThisThread& operator=(const FileUserOfThisThread&) = delete;

private:
    long before_;
};

struct RuleCase {
    const char* rule;    // `ip` arguments before "lookup 103"; "{port}" is the listener's
    const char* host;    // as it stands in the URL
    const char* address; // numeric, as the refusal names it
    bool asNobody;       // the request is made on a thread whose sockets belong to uid 65534
};

std::string withPort(std::string text, int port) {
    const auto at = text.find("{port}");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
    return text;
}

// A policy rule that sends one protocol, port or owner to a table that
// delivers here makes the address this computer for that connection alone:
// a request for a teammate there is refused with the reason, and the
// listener hears nothing of it, though a plain connection of the same kind
// reaches it. The ports and the owner are the connection's own: the port
// it connects to, the source port it was bound to before connecting, and
// the user its socket belongs to.
TEST(ThisComputerAddress, ARuleThatRoutesTheConnectionHereMakesItThisComputer) {
    const std::string why = inPrivateNetwork(kRoutedByRule, [] {
        const auto [listener, port] = dualStackListener();
        // 32768-60999: the ports a new namespace's kernel picks a source from.
        const RuleCase cases[] = {
            {"-6 rule add ipproto tcp dport {port}", "[fd93::9]", "fd93::9", false},
            {"-6 rule add ipproto tcp sport 32768-60999", "[fd93::9]", "fd93::9", false},
            {"rule add ipproto tcp dport {port}", "10.231.93.9", "10.231.93.9", false},
            {"rule add ipproto tcp dport {port}", "[::ffff:10.231.93.9]", "::ffff:10.231.93.9", false},
            {"rule add ipproto tcp sport 32768-60999", "10.231.93.9", "10.231.93.9", false},
            {"rule add uidrange 65534-65534", "10.231.93.9", "10.231.93.9", true},
            {"-6 rule add uidrange 65534-65534", "[fd93::9]", "fd93::9", true},
        };
        for (const auto& row : cases) {
            EXPECT_EQ(kindOf(row.address), Kind::otherComputer) << row.address << " before any rule";
            const std::string rule = "ip " + withPort(row.rule, port) + " lookup 103";
            ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
            {
                std::optional<FileUserOfThisThread> nobody;
                if (row.asNobody) nobody.emplace(65534);
                ASSERT_TRUE(reachesListener(boundTCPSocket(), row.address, port, listener))
                    << rule << ": the rule delivers " << row.address << " here";
                HTTPRequest request = modelsRequest("http://" + std::string(row.host) + ":" + std::to_string(port), true);
                // Bounds only a run where the request got through, which no server answers.
                request.idleTimeout = std::chrono::seconds(5);
                EXPECT_EQ(refusalOf(HTTPClient(), request),
                          std::string("Refused: ") + row.address +
                              " is this computer; a request made for a teammate goes to other computers only")
                    << rule;
            }
            EXPECT_FALSE(connectionWaits(listener)) << rule << ": the listener heard the teammate's request";
            std::string removal = rule;
            removal.replace(removal.find(" add "), 5, " del ");
            ASSERT_EQ(std::system(removal.c_str()), 0) << removal;
        }
        ::close(listener);
    });
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
}

// The early check of a name asks for the port it was given; the socket's
// own check asks with its mark, which the kernel's rules may choose by.
TEST(ThisComputerAddress, TheCheckAsksWithThePortAndTheSocketsMark) {
    const std::string why = inPrivateNetwork(kRoutedByRule, [] {
        ASSERT_EQ(std::system("ip -6 rule add ipproto tcp dport 30953 lookup 103"), 0);
        const auto local = ThisComputerAddress::firstLocalAddressOf("fd93::9", 30953);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->verdict.kind, Kind::thisComputer);
        EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("fd93::9", 30954).has_value());
        EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("fd93::9").has_value());

        ASSERT_EQ(std::system("ip rule add fwmark 0x2a lookup 103"), 0);
        const auto [listener, port] = dualStackListener();
        const sockaddr_in6 target = ipv6Target("10.231.93.9", port);
        const auto* destination = reinterpret_cast<const sockaddr*>(&target);
        for (const std::uint32_t mark : {0u, 0x2au}) {
            const int socket = boundTCPSocket();
            ASSERT_EQ(::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark), 0) << std::strerror(errno);
            const auto verdict = ThisComputerAddress::checkSocket(socket, destination);
            EXPECT_EQ(verdict.kind, mark ? Kind::thisComputer : Kind::otherComputer) << mark << ": " << verdict.reason;
            if (mark) {
                EXPECT_TRUE(reachesListener(socket, "10.231.93.9", port, listener)) << "the marked socket lands here";
            } else {
                ::close(socket);
            }
        }
        ::close(listener);
    });
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
}

// ---- A check that cannot ask the kernel -----------------------------------

// Makes every netlink socket the calling thread asks for fail with EACCES,
// as a confinement that allows none would; other threads are untouched.
// Answers why it could not.
std::string refuseNetlinkSocketsOnThisThread() {
#if defined(__x86_64__)
    constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
    return "no seccomp filter written for this architecture";
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        // The domain, the first argument's low half on a little-endian machine.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::string("no_new_privs: ") + std::strerror(errno);
    // Without SECCOMP_FILTER_FLAG_TSYNC the filter holds for this thread alone.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        return std::string("seccomp: ") + std::strerror(errno);
    }
    return "";
}

// Where the kernel cannot be asked, an address outside the fixed ranges is
// refused with the cause, by the check, by the name lookup and by a request
// for a teammate; the fixed ranges are still plainly this computer. Made in
// a namespace of its own, where today's check (interfaces only) would have
// let the request go and seen it fail on the missing route instead.
TEST(ThisComputerAddress, ACheckThatCannotAskTheKernelRefusesAndSaysWhy) {
    std::string filtered;
    const std::string why = inPrivateNetwork({"ip link set lo up"}, [&filtered] {
        filtered = refuseNetlinkSocketsOnThisThread();
        if (!filtered.empty()) return;
        const std::string reason = "route lookup: " + std::string(std::strerror(EACCES));
        for (const char* address : {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1"}) {
            const auto verdict = ThisComputerAddress::check(std::string_view(address));
            EXPECT_EQ(verdict.kind, Kind::undecided) << address;
            EXPECT_EQ(verdict.reason, reason) << address;
        }
        EXPECT_EQ(kindOf("127.0.0.1"), Kind::thisComputer);
        const auto looked = ThisComputerAddress::firstLocalAddressOf("192.0.2.1");
        ASSERT_TRUE(looked.has_value());
        EXPECT_EQ(ThisComputerAddress::refusal("example.test", looked->address, looked->verdict),
                  "Refused: example.test (192.0.2.1): cannot tell whether it is this computer (" + reason + ")");
        EXPECT_EQ(refusalOf(HTTPClient(), modelsRequest("http://192.0.2.1:9", true)),
                  "Refused: 192.0.2.1: cannot tell whether it is this computer (" + reason + ")");
    });
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
    if (!filtered.empty()) GTEST_SKIP() << "cannot refuse netlink sockets here: " << filtered;
}

}  // namespace
}  // namespace velto
