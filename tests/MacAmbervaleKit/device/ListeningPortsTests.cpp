#include "MacAmbervaleKit/device/ListeningPorts.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "support/ListenerProcesses.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/TeammateAccount.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Port = AmbervaleListeningPort;

ProcessResult output(std::string text) { return ProcessResult{.exitCode = 0, .standardOutput = std::move(text)}; }

std::vector<std::string> lsofPIDsArgv(int port) {
    return {"lsof", "-t", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"};
}

using test::LogCapture;

// The message of the service's error, or "" when the call succeeds.
template <class F>
std::string refusal(F call) {
    try {
        call();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "ListeningPorts");
        EXPECT_EQ(error.code(), 1);
        return error.message();
    }
    return "";
}

// ---- Parsing ----------------------------------------------------------------

TEST(ListeningPortsTests, ParsesLsofFieldOutput) {
    struct Case {
        const char* name;
        std::string output;
        int limit;
        std::vector<Port> expected;
    };
    const std::vector<Case> cases{
        {"one process on IPv4 and IPv6 of the same port is listed once, as first seen",
         "p27014\ncpython3\nn127.0.0.1:39147\nn[::1]:39147\n", 80,
         {{39147, "python3", "127.0.0.1:39147 (LISTEN)", 27014}}},
        {"every field lsof writes without -F pcn is skipped",
         "p27014\ng27010\nR27010\ncpython3\nu0\nLroot\nf3\nau\nl \ntIPv4\nG0x80002;0x0\nd2497265\no0t0\nPTCP\n"
         "n127.0.0.1:39147\nTST=LISTEN\nTQR=0\nTQS=0\nf4\ntIPv6\nn[::1]:32983\nTST=LISTEN\n",
         80,
         {{32983, "python3", "[::1]:32983 (LISTEN)", 27014}, {39147, "python3", "127.0.0.1:39147 (LISTEN)", 27014}}},
        {"several processes, sorted by port",
         "p900\ncnode\nn*:8080\np12\ncpostgres\nn127.0.0.1:5432\nn[::1]:5432\np77\ncredis-server\nn*:6379\n", 80,
         {{5432, "postgres", "127.0.0.1:5432 (LISTEN)", 12},
          {6379, "redis-server", "*:6379 (LISTEN)", 77},
          {8080, "node", "*:8080 (LISTEN)", 900}}},
        {"garbage is skipped: names before any process, lines of no shape, addresses without a port",
         "n*:1111\nhello world\n\n\r\nXyz\np5\ncweb\nnlocalhost\nn*:http\nn*:3000\r\n", 80,
         {{3000, "web", "*:3000 (LISTEN)", 5}}},
        {"a pid that is no number is absent; a process without a name has none",
         "pabc\ncweird\nn*:4000\np6\nn*:4001\n", 80,
         {{4000, "weird", "*:4000 (LISTEN)", std::nullopt}, {4001, std::nullopt, "*:4001 (LISTEN)", 6}}},
        {"launchd and rapportd below 1024 are left out, above it kept",
         "p1\nclaunchd\nn*:22\nn*:5000\np99\ncrapportd\nn*:1023\nn*:49152\np3\ncnginx\nn*:80\n", 80,
         {{80, "nginx", "*:80 (LISTEN)", 3}, {5000, "launchd", "*:5000 (LISTEN)", 1},
          {49152, "rapportd", "*:49152 (LISTEN)", 99}}},
        {"the limit keeps the first ports in line order, not the lowest",
         "p1\ncx\nn*:9000\nn*:9001\nn*:9000\nn*:80\nn*:81\n", 2,
         {{9000, "x", "*:9000 (LISTEN)", 1}, {9001, "x", "*:9001 (LISTEN)", 1}}},
        {"empty output", "", 80, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ListeningPorts::parseLsofListeners(c.output, c.limit), c.expected) << c.name;
    }
}

TEST(ListeningPortsTests, PortComesFromTheEndOfTheAddress) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"127.0.0.1:3000 (LISTEN)", 3000}, {"*:8080 (LISTEN)", 8080}, {"[::1]:5432 (LISTEN)", 5432},
        {"[fe80::1%lo]:631", 631},          {"*:+7", 7},              {"[::]:[22]", 22},
        {"*:http", std::nullopt},           {"localhost", std::nullopt}, {"*:", std::nullopt},
        {"*:12ab", std::nullopt},           {"*:99999999999999999999", std::nullopt},
    };
    for (const auto& [name, port] : cases) EXPECT_EQ(ListeningPorts::portFromLsofName(name), port) << name;
}

TEST(ListeningPortsTests, ListingRepairsNamesAndAsksLsofOnce) {
    FakeProcessRunner fake;
    fake.respond({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}, output("p41\ncsrv-\xff\xfe\nn*:7000\n"));
    EXPECT_EQ(ListeningPorts::listListeningPorts(80, fake),
              (std::vector<Port>{{7000, "srv-\xEF\xBF\xBD\xEF\xBF\xBD", "*:7000 (LISTEN)", 41}}));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(fake.requests()[0].timeout.has_value());
}

TEST(ListeningPortsTests, ALsofThatCannotStartIsLoggedAndListsNothing) {
    LogCapture log;
    FakeProcessRunner fake;
    EXPECT_TRUE(ListeningPorts::listListeningPorts(80, fake).empty());
    EXPECT_NE(log.text().find("[ports] lsof failed: "), std::string::npos);
}

TEST(ListeningPortsTests, ToolOutputIsCutAtTheLastWholeLineWithinTheLimit) {
    const std::size_t limit = PortListenerPin::kToolOutputLimit;
    std::string big(limit - 10, 'a');
    big += "\n" + std::string(20, 'b') + "\n";
    EXPECT_EQ(PortListenerPin::capped(big), std::string(limit - 10, 'a') + "\n");
    EXPECT_EQ(PortListenerPin::capped("short\n"), "short\n");
    EXPECT_EQ(PortListenerPin::capped(std::string(limit + 1, 'x')), "");
}

// ---- Refusals before anything runs -----------------------------------------

TEST(ListeningPortsTests, ArgumentsAreRefusedBeforeAnyToolRuns) {
    struct Case {
        std::int64_t port;
        std::optional<std::int64_t> pid;
        std::string message;
    };
    const std::string privileged = " (< 1024).";
    const std::vector<Case> cases{
        {80, std::nullopt, "Refusing to stop privileged port 80" + privileged},
        {0, std::nullopt, "Refusing to stop privileged port 0" + privileged},
        {-8080, std::nullopt, "Refusing to stop privileged port -8080" + privileged},
        {70000, std::nullopt, "Refusing to stop privileged port 70000" + privileged},
        {2222, std::nullopt, "Refusing to stop Ambervale service port 2222."},
        {27821, std::nullopt, "Refusing to stop Ambervale service port 27821."},
        {27822, 4242, "Refusing to stop Ambervale service port 27822."},
        {41234, std::nullopt, "Refusing to stop Ambervale service port 41234."},
        {8080, std::int64_t(1) << 40, "Refusing to stop pid 1099511627776: not a process id."},
        {8080, -(std::int64_t(1) << 40), "Refusing to stop pid -1099511627776: not a process id."},
    };
    for (const Case& c : cases) {
        FakeProcessRunner fake;
        fake.setFallback([](const ProcessRequest&) { return output(std::to_string(::getpid()) + "\n"); });
        EXPECT_EQ(refusal([&] { ListeningPorts::stopPortListener(c.port, c.pid, {41234}, fake); }), c.message)
            << c.port;
        EXPECT_TRUE(fake.requests().empty()) << c.port;
    }
}

TEST(ListeningPortsTests, AnUnheldPortSignalsNobodyEvenANamedPid) {
    test::SpawnedChild sleeper({"/bin/sleep", "600"});
    FakeProcessRunner fake;
    fake.respond(lsofPIDsArgv(8080), output(""));
    EXPECT_EQ(refusal([&] { ListeningPorts::stopPortListener(8080, sleeper.pid(), {}, fake); }),
              "No process is listening on port 8080.");
    EXPECT_FALSE(test::endsWithin(sleeper.pid(), 0ms));
    EXPECT_TRUE(sleeper.isRunning());
}

TEST(ListeningPortsTests, ThisProcessIsNeverStopped) {
    FakeProcessRunner fake;
    fake.respond(lsofPIDsArgv(8080), output(std::to_string(::getpid()) + "\n"));
    EXPECT_EQ(refusal([&] { ListeningPorts::stopPortListener(8080, std::nullopt, {}, fake); }),
              "Refusing to stop Mac Ambervale itself.");
}

// A copy of sleep under a name of the test's choosing, so that the full
// executable name is what the check sees.
class NamedSleeper {
public:
    explicit NamedSleeper(const std::string& name) {
        path_ = dir_ / name;
        std::filesystem::copy_file("/bin/sleep", path_);
        child_.emplace(std::vector<std::string>{path_.string(), "600"});
    }
    pid_t pid() const { return child_->pid(); }
    std::string path() const { return path_.string(); }

private:
    test::TempDir dir_;
    std::filesystem::path path_;
    std::optional<test::SpawnedChild> child_;
};

TEST(ListeningPortsTests, NeverStopNamesMatchTheWholeExecutableName) {
    FakeProcessRunner fake;  // ps is never needed: /proc names the executable
    // Both names are longer than the 15 characters the kernel keeps as comm.
    for (const std::string name : {"VeltoMacAmbervale-dev-copy", "my-sshd-lookalike-daemon"}) {
        NamedSleeper sleeper(name);
        auto pinned = PortListenerPin::pin(sleeper.pid());
        ASSERT_TRUE(pinned);
        std::string lowered = sleeper.path();
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
        EXPECT_EQ(refusal([&] { ListeningPorts::checkStopAllowed(*pinned, 8080, fake); }),
                  "Refusing to stop system process " + lowered + " on :8080.");
    }
    NamedSleeper ordinary("dev-server");
    auto pinned = PortListenerPin::pin(ordinary.pid());
    ASSERT_TRUE(pinned);
    EXPECT_EQ(refusal([&] { ListeningPorts::checkStopAllowed(*pinned, 8080, fake); }), "");
    EXPECT_EQ(ListeningPorts::processCommandName(ordinary.pid(), fake), ordinary.path());
}

TEST(ListeningPortsTests, AnotherUsersProcessIsRefused) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to start a process as another user";
    }
    test::SpawnedChild other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                              "-c", "echo ready; exec sleep 600"});
    ASSERT_EQ(other.readLine(), "ready");
    auto pinned = PortListenerPin::pin(other.pid());
    ASSERT_TRUE(pinned);
    FakeProcessRunner fake;
    EXPECT_EQ(refusal([&] { ListeningPorts::checkStopAllowed(*pinned, 8080, fake); }),
              "Refusing to stop process " + std::to_string(other.pid()) + " of another user on :8080.");
}

// A host run as root runs its teammates' processes as the teammate account:
// stopping one is left to the caller's own check (a member's own sandbox).
TEST(ListeningPortsTests, ARootHostsTeammateAccountIsNoOtherUser) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to start a process as the teammate account";
    }
    const auto account = TeammateAccount::ensure(TeammateAccount::kName);
    test::SpawnedChild teammate({"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                                 "--regid=" + std::to_string(account.gid), "--clear-groups", "/bin/sh", "-c",
                                 "echo ready; exec sleep 600"});
    ASSERT_EQ(teammate.readLine(), "ready");
    auto pinned = PortListenerPin::pin(teammate.pid());
    ASSERT_TRUE(pinned);
    FakeProcessRunner fake;
    EXPECT_EQ(refusal([&] { ListeningPorts::checkStopAllowed(*pinned, 8080, fake); }), "");
}

// ---- With real listeners ----------------------------------------------------

class ListeningPortsLiveTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::hasListenerTools()) GTEST_SKIP() << "needs /usr/bin/python3, lsof and ss";
    }
    LogCapture log;
};

TEST_F(ListeningPortsLiveTests, AnHTTPServerIsListedWithThePidSsShowsThenStopped) {
    test::HTTPServerChild server;
    const auto ssPID = test::ssListenerPID(server.port());
    ASSERT_EQ(ssPID, server.pid());

    const auto listed = ListeningPorts::listListeningPorts(100000);
    auto entry = std::find_if(listed.begin(), listed.end(), [&](const Port& p) { return p.port == server.port(); });
    ASSERT_NE(entry, listed.end());
    EXPECT_EQ(entry->pid, std::optional<std::int64_t>(*ssPID));
    EXPECT_EQ(entry->command, "127.0.0.1:" + std::to_string(server.port()) + " (LISTEN)");

    // A pid that does not listen there gives way to the port's listener.
    EXPECT_EQ(ListeningPorts::stopPortListener(server.port(), ::getppid()), server.pid());
    EXPECT_TRUE(test::endsWithin(server.pid(), 30s));
    const int status = server.child().reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    const std::string lines = log.text();
    EXPECT_NE(lines.find("[ports] ports.kill :" + std::to_string(server.port()) + " pid=" +
                         std::to_string(server.pid()) + " SIGTERM"),
              std::string::npos);
    EXPECT_EQ(lines.find("SIGKILL"), std::string::npos);
}

TEST_F(ListeningPortsLiveTests, AListenerThatIgnoresSIGTERMGetsSIGKILL) {
    test::SpawnedChild stubborn(test::termIgnoringListener());
    const int port = std::stoi(stubborn.readLine());
    EXPECT_EQ(ListeningPorts::stopPortListener(port, stubborn.pid()), stubborn.pid());
    const int status = stubborn.reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    const std::string prefix = "[ports] ports.kill :" + std::to_string(port) + " pid=" + std::to_string(stubborn.pid());
    const std::string lines = log.text();
    EXPECT_NE(lines.find(prefix + " SIGTERM"), std::string::npos);
    EXPECT_NE(lines.find(prefix + " SIGKILL"), std::string::npos);
    EXPECT_TRUE(ListeningPorts::listenerPIDs(port).empty());
}

TEST_F(ListeningPortsLiveTests, ASleepNamedForAnUnheldPortIsNotSignalled) {
    test::SpawnedChild sleeper({"/bin/sleep", "600"});
    const int port = test::unheldPort();
    EXPECT_EQ(refusal([&] { ListeningPorts::stopPortListener(port, sleeper.pid()); }),
              "No process is listening on port " + std::to_string(port) + ".");
    EXPECT_TRUE(sleeper.isRunning());
    EXPECT_EQ(log.text().find("ports.kill"), std::string::npos);
}

}  // namespace
}  // namespace velto
