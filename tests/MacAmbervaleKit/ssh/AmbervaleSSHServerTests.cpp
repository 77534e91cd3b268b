#include "MacAmbervaleKit/ssh/AmbervaleSSHServer.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "support/FakeLocalPeers.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/LogCapture.hpp"
#include "MacAmbervaleKit/ssh/SSHTestClient.hpp"
#include "MacAmbervaleKit/ssh/SSHTestKeys.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPTestPackets.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSSHServerPIN = "246810";
constexpr const char* kTeammate = "11111111-2222-3333-4444-555555555555";
constexpr const char* kOther = "99999999-8888-7777-6666-555555555555";

// Every test gets its own application folder (host key, authorized keys)
// and log.
class SSHServerTest : public ::testing::Test {
protected:
    test::TempDir dataHome;
    std::unique_ptr<test::LogCapture> log;
    std::filesystem::path projects = dataHome / "Projects";

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
        std::filesystem::create_directories(projects);
        log = std::make_unique<test::LogCapture>();
    }

    std::unique_ptr<AmbervaleSSHServer> startedServer(std::shared_ptr<ITeamIsolation> isolation = nullptr,
                                                      std::shared_ptr<PinAttemptLimiter> limiter = nullptr) {
        auto server = std::make_unique<AmbervaleSSHServer>(projects, 0, kSSHServerPIN, std::move(isolation));
        server->setListenHost("127.0.0.1");
        // Each test counts its own wrong PINs: the host-wide limiter would
        // carry one test's failures into the next.
        server->setPinAttemptLimiter(limiter ? std::move(limiter)
                                             : std::make_shared<PinAttemptLimiter>(SystemClock::shared(),
                                                                                   PinAttemptLimiter::Settings{}));
        // Loopback addresses stand for other computers here, so that limits
        // per address can be tried from this one process.
        server->setPeerProofs(std::make_shared<PeerProofs>(SystemClock::shared(), PeerProofs::kLingering,
                                                           std::make_shared<FakeLocalPeers>()));
        // Commands run in the same shell whoever runs the tests.
        server->setLoginShell("/bin/bash");
        server->start();
        return server;
    }

    std::filesystem::path appFolder() const { return dataHome / "VeltoMacAmbervale"; }
};

// The listening socket of this process on that port.
int listeningSocketOn(int port) {
    DIR* fds = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = ::readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        int accepting = 0;
        socklen_t length = sizeof accepting;
        sockaddr_in address{};
        socklen_t addressLength = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            ntohs(address.sin_port) == port) {
            found = fd;
        }
    }
    ::closedir(fds);
    return found;
}

// A plain TCP connection from a loopback address of our choice that says nothing.
int silentConnection(const char* from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads (and drops) what the server sends until it closes the connection;
// answers false when it is still open after `limit`.
bool closedByServer(int fd, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return true;
    }
    return false;
}

TEST(AmbervaleSSHServerText, BindFailureTextTellsAPortInUseApart) {
    const std::string inUse =
        "SSH port 2222 is still in use after port hygiene. Change the SSH port in Network or stop the other process, "
        "then Start Accepting again. (";
    for (std::string description : {"Address already in use", "bind: ADDRESS ALREADY IN USE", "error 48",
                                    "EADDRINUSE", "IOError error 1"}) {
        EXPECT_EQ(AmbervaleSSHServer::bindFailureText(2222, description), inUse + description + ")");
    }
    EXPECT_EQ(AmbervaleSSHServer::bindFailureText(2222, "Permission denied"),
              "SSH bind :2222 failed: Permission denied");
    EXPECT_EQ(AmbervaleSSHServer::bindFailureText(22, "eaddrinuse"), "SSH bind :22 failed: eaddrinuse");
}

TEST_F(SSHServerTest, AStartOnAPortInUseThrowsTheUserText) {
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    AmbervaleSSHServer server(projects, port, kSSHServerPIN);
    server.setListenHost("127.0.0.1");
    try {
        server.start();
        ADD_FAILURE() << "start succeeded on a port in use";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "AmbervaleSSH");
        EXPECT_EQ(error.code(), EADDRINUSE);
        EXPECT_EQ(error.message(), AmbervaleSSHServer::bindFailureText(port, "Address already in use"));
        EXPECT_EQ(server.lastError(), error.message());
    }
    EXPECT_FALSE(server.isRunning());
    ::close(blocker);
    server.start();  // the next start clears the error
    EXPECT_TRUE(server.isRunning());
    EXPECT_FALSE(server.lastError());
}

TEST_F(SSHServerTest, StopWithoutAListenerDoesNothing) {
    AmbervaleSSHServer server(projects, 0, kSSHServerPIN);
    EXPECT_NO_THROW(server.stop());
    EXPECT_FALSE(log->contains("SSH stop"));
}

TEST_F(SSHServerTest, TheHostKeyIsMadeOnceInTheApplicationFolder) {
    std::optional<std::string> firstKey;
    {
        AmbervaleSSHServer server(projects, 0, kSSHServerPIN);
        firstKey = server.hostKey().openSSHPublicKeyLine();
    }
    AmbervaleSSHServer again(projects, 0, kSSHServerPIN);
    EXPECT_EQ(again.hostKey().openSSHPublicKeyLine(), firstKey);
    EXPECT_TRUE(std::filesystem::exists(appFolder() / "host_ed25519"));
}

TEST_F(SSHServerTest, AListenerThatClosesByItselfIsReportedOnceAndRecovers) {
    auto server = startedServer();
    std::promise<void> closed;
    std::atomic<int> calls{0};
    server->setOnUnexpectedClose([&] {
        if (calls++ == 0) closed.set_value();
    });
    const int port = server->boundPort();
    const int listener = listeningSocketOn(port);
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    ASSERT_EQ(closed.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(server->isRunning());
    EXPECT_TRUE(log->contains("[crash] SSH closeFuture while Accepting"));

    // The runtime's recovery: stop, then start again.
    server->stop();
    server->start();
    EXPECT_TRUE(server->isRunning());
    test::SSHTestClient client(server->boundPort());
    EXPECT_TRUE(client.password("velto", kSSHServerPIN));
    server->stop();
    EXPECT_EQ(calls.load(), 1) << "a requested stop is no unexpected close";
}

// The logins a server reported, and the ends of their connections.
struct LoginRecord {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::uint64_t> began, ended;

    void watch(AmbervaleSSHServer& server) {
        server.setOnAuthSuccess([this](std::uint64_t login) { note(began, login); });
        server.setOnLoginEnded([this](std::uint64_t login) { note(ended, login); });
    }
    void note(std::vector<std::uint64_t>& list, std::uint64_t login) {
        std::lock_guard guard(lock);
        list.push_back(login);
        changed.notify_all();
    }
    std::size_t successes() {
        std::lock_guard guard(lock);
        return began.size();
    }
    // Waits (the limit only detects a hang) until `count` connections ended.
    bool waitEnded(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return ended.size() >= count; });
    }
};

TEST_F(SSHServerTest, PINLoginsFollowTheUserNameRule) {
    // Before the server, so it outlives the connection threads that report to it.
    LoginRecord logins;
    auto server = startedServer();
    logins.watch(*server);
    const int port = server->boundPort();
    EXPECT_TRUE(test::SSHTestClient(port).password("velto", kSSHServerPIN));
    EXPECT_FALSE(test::SSHTestClient(port).password("velto", "246811"));
    EXPECT_FALSE(test::SSHTestClient(port).password("Velto", kSSHServerPIN));
    EXPECT_FALSE(test::SSHTestClient(port).password(std::string("u_") + kTeammate, kSSHServerPIN));
    EXPECT_EQ(logins.successes(), 1u);
    EXPECT_TRUE(log->contains("SSH auth FAIL user=velto via=password offeredPinLen=6 expectedPinLen=6"));
    EXPECT_TRUE(log->contains("SSH auth reject user='Velto' isolation=false"));
}

TEST_F(SSHServerTest, EachLoginsEndIsReportedWhenItsConnectionCloses) {
    // Before the server, so it outlives the connection threads that report to it.
    LoginRecord logins;
    auto server = startedServer();
    logins.watch(*server);
    const int port = server->boundPort();
    {
        test::SSHTestClient first(port), second(port), refused(port);
        EXPECT_TRUE(first.password("velto", kSSHServerPIN));
        EXPECT_TRUE(second.password("velto", kSSHServerPIN));
        EXPECT_FALSE(refused.password("velto", "246811"));
        EXPECT_EQ(first.exec("printf open").out, "open");
        std::lock_guard guard(logins.lock);
        EXPECT_TRUE(logins.ended.empty()) << "an open connection's login has not ended";
    }
    ASSERT_TRUE(logins.waitEnded(2));
    std::lock_guard guard(logins.lock);
    ASSERT_EQ(logins.began.size(), 2u);
    EXPECT_NE(logins.began[0], logins.began[1]) << "each login has a number of its own";
    auto ended = logins.ended;
    std::sort(ended.begin(), ended.end());
    auto began = logins.began;
    std::sort(began.begin(), began.end());
    EXPECT_EQ(ended, began) << "the ends name the logins, and a refused client has none";
}

TEST_F(SSHServerTest, WhileIsolationIsArmedOnlyTeamIdentitiesLogIn) {
    auto isolation = std::make_shared<test::FakeTeamIsolation>(dataHome / "Tenants");
    isolation->setArmed(true);
    auto server = startedServer(isolation);
    const int port = server->boundPort();
    EXPECT_FALSE(test::SSHTestClient(port).password("velto", kSSHServerPIN));
    EXPECT_TRUE(test::SSHTestClient(port).password(std::string("u_") + kTeammate, kSSHServerPIN));
    EXPECT_FALSE(test::SSHTestClient(port).password(std::string("u_") + kTeammate, "000000"));
    EXPECT_TRUE(log->contains("SSH auth reject user='velto' isolation=true"));
}

TEST_F(SSHServerTest, KeysAreActedOnOnlyOnTheSignedPass) {
    auto key = test::SSHTestKey::generate();
    auto stranger = test::SSHTestKey::generate();
    std::filesystem::create_directories(appFolder());
    test::writeFile(appFolder() / "ssh_authorized_keys", key.line("phone") + "\n");
    // Before the server, so it outlives the connection threads that report to it.
    LoginRecord logins;
    auto server = startedServer();
    logins.watch(*server);
    test::SSHTestClient client(server->boundPort());
    EXPECT_FALSE(client.probeKey("velto", stranger.key.get()));
    EXPECT_TRUE(client.probeKey("velto", key.key.get()));
    EXPECT_EQ(logins.successes(), 0u) << "a probe is no login";
    EXPECT_TRUE(client.signedKey("velto", key.key.get()));
    EXPECT_EQ(logins.successes(), 1u);
    EXPECT_EQ(client.exec("printf key").out, "key");

    // The file is read at every attempt: a deleted file refuses all keys.
    std::filesystem::remove(appFolder() / "ssh_authorized_keys");
    EXPECT_FALSE(test::SSHTestClient(server->boundPort()).signedKey("velto", key.key.get()));
}

TEST_F(SSHServerTest, TheSixthFailedAttemptClosesTheConnection) {
    auto server = startedServer();
    test::SSHTestClient client(server->boundPort());
    for (int attempt = 1; attempt <= 5; ++attempt) EXPECT_FALSE(client.password("velto", "000000"));
    EXPECT_FALSE(client.password("nobody", kSSHServerPIN));
    EXPECT_FALSE(client.password("velto", kSSHServerPIN)) << "the connection should be gone";
    EXPECT_FALSE(client.isConnected());
}

TEST_F(SSHServerTest, ADeniedExecStartsNoProcessAndExplainsOnStandardError) {
    auto isolation = std::make_shared<test::FakeTeamIsolation>(dataHome / "Tenants");
    isolation->setArmed(true);
    isolation->addTicket("ticket-of-other", {kOther, std::nullopt});
    isolation->admit(kTeammate);
    auto server = startedServer(isolation);
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password(std::string("u_") + kTeammate, kSSHServerPIN));
    auto result = client.exec("touch " + (dataHome / "ran").string(), {{"VELTO_SESSION_TICKET", "ticket-of-other"}});
    EXPECT_EQ(result.status, 126);
    EXPECT_EQ(result.err, "velto: ticket subject does not match SSH user\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(dataHome / "ran"));
}

TEST_F(SSHServerTest, ATeammatesSFTPChannelMustPresentItsOwnTicket) {
    auto isolation = std::make_shared<test::FakeTeamIsolation>(dataHome / "Tenants");
    isolation->setArmed(true);
    isolation->addTicket("ticket-of-teammate", {kTeammate, std::nullopt});
    isolation->addTicket("ticket-of-other", {kOther, std::nullopt});
    // Admitted earlier (as if on another channel): no help to this one.
    isolation->admit(kTeammate);
    auto server = startedServer(isolation);
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password(std::string("u_") + kTeammate, kSSHServerPIN));
    struct Case {
        std::optional<std::string> ticket;
        bool served;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"ticket-of-other", false}, Case{"forged", false},
                          Case{"ticket-of-teammate", true}}) {
        SCOPED_TRACE(c.ticket.value_or("no ticket"));
        ssh_channel channel = ssh_channel_new(client.session());
        ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
        if (c.ticket) {
            ASSERT_EQ(ssh_channel_request_env(channel, "VELTO_SESSION_TICKET", c.ticket->c_str()), SSH_OK);
        }
        EXPECT_EQ(ssh_channel_request_subsystem(channel, "sftp") == SSH_OK, c.served);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
    EXPECT_TRUE(log->contains(std::string("sftp isolation deny user=u_") + kTeammate +
                             " ticket=false err=VELTO_SESSION_TICKET required"));
}

TEST_F(SSHServerTest, AChannelThatRunsACommandTakesNoFurtherRequest) {
    auto server = startedServer();
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password("velto", kSSHServerPIN));
    ssh_channel channel = ssh_channel_new(client.session());
    ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(channel, "cat"), SSH_OK);
    EXPECT_NE(ssh_channel_request_exec(channel, "printf second"), SSH_OK);
    EXPECT_NE(ssh_channel_request_subsystem(channel, "sftp"), SSH_OK);
    EXPECT_NE(ssh_channel_request_shell(channel), SSH_OK);
    EXPECT_NE(ssh_channel_request_env(channel, "VELTO_LATE", "1"), SSH_OK);
    // The first command is untouched by the refusals and still hears its client.
    ASSERT_EQ(ssh_channel_write(channel, "first", 5), 5);
    ssh_channel_send_eof(channel);
    std::string out;
    char buffer[256];
    int n;
    while ((n = ssh_channel_read(channel, buffer, sizeof buffer, 0)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out, "first");
    EXPECT_EQ(ssh_channel_get_exit_status(channel), 0);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
}

TEST_F(SSHServerTest, AnSFTPChannelTakesNoShellOrCommand) {
    auto server = startedServer();
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password("velto", kSSHServerPIN));
    ssh_channel channel = ssh_channel_new(client.session());
    ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
    ASSERT_EQ(ssh_channel_request_subsystem(channel, "sftp"), SSH_OK);
    EXPECT_NE(ssh_channel_request_shell(channel), SSH_OK);
    EXPECT_NE(ssh_channel_request_exec(channel, "printf second"), SSH_OK);
    // The SFTP session alone answers: INIT version 3 gets VERSION 3 back, with its limits.
    const char init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};
    ASSERT_EQ(ssh_channel_write(channel, init, sizeof init), static_cast<int>(sizeof init));
    std::string reply;
    char buffer[64];
    const std::string expected = test::versionReply();
    while (reply.size() < expected.size()) {
        int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 30000);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reply, expected);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
}

TEST_F(SSHServerTest, StoppingClosesTheListenerButNotOpenSessions) {
    auto server = startedServer();
    const int port = server->boundPort();
    test::SSHTestClient client(port);
    ASSERT_TRUE(client.password("velto", kSSHServerPIN));
    server->stop();
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->boundPort(), 0);
    EXPECT_TRUE(log->contains("SSH stop"));
    EXPECT_THROW(test::SSHTestClient{port}, std::runtime_error);
    EXPECT_EQ(client.exec("printf still-here").out, "still-here");
}

TEST_F(SSHServerTest, DestroyingTheServerEndsSessionsAndTheirChildren) {
    auto server = startedServer();
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password("velto", kSSHServerPIN));
    ssh_channel channel = ssh_channel_new(client.session());
    ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
    ASSERT_EQ(ssh_channel_request_exec(channel, "echo $$; exec sleep 600"), SSH_OK);
    std::string line;
    char c;
    while (ssh_channel_read(channel, &c, 1, 0) == 1 && c != '\n') line += c;
    const pid_t pid = std::stoi(line);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    server.reset();
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 60000), 1) << "the child outlived the server";
    ::close(pidfd);
    ssh_channel_free(channel);
}

TEST_F(SSHServerTest, RotatingThePINReplacesTheOldOne) {
    AmbervaleSSHServer server(projects, 0, kSSHServerPIN);
    EXPECT_TRUE(server.verifyPIN(kSSHServerPIN));
    server.rotatePIN();
    EXPECT_FALSE(server.verifyPIN(kSSHServerPIN) && server.password() != kSSHServerPIN);
    EXPECT_TRUE(server.verifyPIN(server.password()));
    EXPECT_EQ(server.password().size(), 6u);
    server.setPassword("");
    EXPECT_FALSE(server.verifyPIN(""));
    AmbervaleSSHServer drawn(projects, 0);
    EXPECT_EQ(drawn.password().size(), 6u);
}

TEST_F(SSHServerTest, APortOutsideTheTCPRangeIsRefusedBeforeBinding) {
    AmbervaleSSHServer server(projects, 70000, kSSHServerPIN);
    EXPECT_THROW(server.start(), Error);
    EXPECT_EQ(server.lastError(), "SSH bind :70000 failed: Invalid argument");
    EXPECT_FALSE(server.isRunning());
}

TEST_F(SSHServerTest, ClientsNotLoggedInAreCappedPerAddressWhileOthersStillLogIn) {
    auto server = startedServer();
    server->setConnectionLimits({std::chrono::seconds(60), 64, 2});
    const int first = silentConnection("127.0.0.2", server->boundPort());
    const int second = silentConnection("127.0.0.2", server->boundPort());
    const int third = silentConnection("127.0.0.2", server->boundPort());
    ASSERT_GE(third, 0);
    EXPECT_TRUE(closedByServer(third));
    EXPECT_TRUE(log->contains("SSH connection from 127.0.0.2 refused: too many connections not logged in"));

    test::SSHTestClient client(server->boundPort());
    EXPECT_TRUE(client.password("velto", kSSHServerPIN));
    for (int fd : {first, second, third}) ::close(fd);
}

TEST_F(SSHServerTest, ASilentClientIsClosedAfterTheLoginGraceTimeAndALoggedInOneStays) {
    auto server = startedServer();
    server->setConnectionLimits({std::chrono::milliseconds(300), 64, 8});
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password("velto", kSSHServerPIN));
    const int silent = silentConnection("127.0.0.2", server->boundPort());
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closedByServer(silent));
    ::close(silent);
    EXPECT_TRUE(log->contains("SSH login grace time exceeded for 127.0.0.2, closing"));
    EXPECT_EQ(client.exec("echo still here").out, "still here\n");
}

TEST_F(SSHServerTest, WrongPINsPauseTheAddressAcrossConnectionsAndTheRightPINWorksAfterThePause) {
    ManualClock clock;
    auto limiter = std::make_shared<PinAttemptLimiter>(clock, PinAttemptLimiter::Settings{});
    auto server = startedServer(nullptr, limiter);
    {
        test::SSHTestClient guesser(server->boundPort());
        for (int attempt = 1; attempt <= 5; ++attempt) EXPECT_FALSE(guesser.password("velto", "00000" + std::to_string(attempt)));
    }
    {
        test::SSHTestClient paused(server->boundPort());
        EXPECT_FALSE(paused.password("velto", kSSHServerPIN));
    }
    EXPECT_TRUE(log->contains("[auth] pin attempts from 127.0.0.1 paused for 1s"));
    clock.advance(std::chrono::seconds(1));
    test::SSHTestClient later(server->boundPort());
    EXPECT_TRUE(later.password("velto", kSSHServerPIN));
}

// Every client asks "none" before it logs in, so that question is refused
// without a line; keyboard-interactive, a method the host does not take, is
// a refused login and is logged as one.
TEST_F(SSHServerTest, TheNoneProbeIsRefusedUnloggedAndOtherMethodsAreLoggedAsFailures) {
    auto server = startedServer();
    test::SSHTestClient client(server->boundPort());
    EXPECT_EQ(ssh_userauth_none(client.session(), "velto"), SSH_AUTH_DENIED);
    EXPECT_FALSE(log->contains("SSH auth FAIL"));
    EXPECT_EQ(ssh_userauth_kbdint(client.session(), "velto", nullptr), SSH_AUTH_DENIED);
    EXPECT_TRUE(client.password("velto", kSSHServerPIN));
    const std::string text = log->text();
    const auto failure = text.find("[auth] SSH auth FAIL");
    EXPECT_NE(text.find("[auth] SSH auth FAIL user=velto unsupported method"), std::string::npos) << text;
    EXPECT_EQ(text.find("[auth] SSH auth FAIL", failure + 1), std::string::npos) << "one failure line: " << text;
    EXPECT_NE(text.find("[auth] SSH auth OK user=velto via=password"), std::string::npos) << text;
}

TEST_F(SSHServerTest, AnExecWhoseBackgroundProcessHoldsTheOutputOpenStillGetsItsExitStatus) {
    auto server = startedServer();
    test::SSHTestClient client(server->boundPort());
    ASSERT_TRUE(client.password("velto", kSSHServerPIN));
    auto result = client.exec("echo $$; sleep 600 & echo done");
    // The shell led a process group of its own, which the sleep still holds:
    // the exit status came while the sleep was running.
    const pid_t group = std::atoi(result.out.c_str());
    const bool sleepRan = group > 0 && ::kill(-group, 0) == 0;
    if (group > 0) ::kill(-group, SIGKILL);
    ASSERT_GT(group, 0) << result.out;
    EXPECT_EQ(result.out, std::to_string(group) + "\ndone\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(sleepRan) << "the exit waited for the background process";
}

}  // namespace
}  // namespace velto
