#define WITH_SERVER
#include <utility>

#include "MacAmbervaleKit/ssh/AmbervaleSSHServer.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/QuietMemoryTrim.hpp"
#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "MacAmbervaleKit/ssh/auth/HostKeyStore.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingAuthDelegate.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"
#include "MacAmbervaleKit/ssh/SSHConnection.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPTeamRoots.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/AppFolders.hpp"
#include "platform/MallocTuning.hpp"
#include "platform/TeammateSandbox.hpp"
#include "platform/ThreadFileIdentity.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A teammate's SFTP work below its folders is done with the teammate
// account's file access when the host runs as root, so that what it makes is
// the account's, as what its shell makes is.
LocalSFTPDelegate::RootsProvider teammateSFTPRoots(std::shared_ptr<ITeamIsolation> isolation,
                                                   const std::filesystem::path& root) {
    return [roots = SFTPTeamRoots::provider(std::move(isolation), root)](const LocalSFTPDelegate::User& user) {
        PathJailRoots found = roots(user);
        if (!found.isolationArmed) return found;
        if (auto account = TeammateSandbox::account()) {
            found.fileIdentity = ThreadFileIdentity::Identity{account->uid, account->gid};
        }
        return found;
    };
}

constexpr const char* kAuthorizedKeysFileName = "ssh_authorized_keys";

// The software version in the host's identification line. OpenSSH's client
// sends its OpenSSH extensions only to a server whose version begins with
// "OpenSSH", and one of them is the only way a server learns that the
// client's output has closed (`ssh host cmd | head`), which the host serves.
// The name says what the host answers to, not which server it is: no
// version number follows, so no client takes it for a particular OpenSSH
// release and its workarounds.
constexpr const char* kSoftwareVersion = "OpenSSH_compatible VeltoMacAmbervale";

void initialiseEngineOnce() {
    static std::once_flag once;
    std::call_once(once, [] { libssh().ssh_init(); });
}

// The connections of all starts. Stopping the listener leaves them alone;
// destroying the server ends them and waits until every one is gone.
//
// Until a connection has logged in it is held to the limits: at most so many
// at once, host-wide and per address, and a grace time to log in, after which
// a watchdog ends it (also inside a key exchange that never finishes).
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
public:
    void setLimits(AmbervaleSSHServer::ConnectionLimits limits) {
        std::lock_guard lock(lock_);
        limits_ = limits;
    }

    ~ConnectionRegistry() { stopWatchdog(); }

    // Lines about clients that have not logged in, paced per address and
    // kind within the log's host-wide share for such clients; shared by the
    // connections of every start.
    const std::shared_ptr<LogThrottle>& unprovenLog() const { return unprovenLog_; }

    // Whether one more client from `source` may start a login.
    bool admits(const std::string& source) {
        std::lock_guard lock(lock_);
        std::size_t total = 0, fromSource = 0;
        for (const auto& entry : live_) {
            auto connection = entry.connection.lock();
            if (!connection || connection->isLoggedIn()) continue;
            ++total;
            if (entry.source == source) ++fromSource;
        }
        return total < limits_.maxUnauthenticated && fromSource < limits_.maxUnauthenticatedPerAddress;
    }

    void launch(std::shared_ptr<SSHConnection> connection) {
        const std::string source = connection->source();
        {
            std::lock_guard lock(lock_);
            live_.push_back({connection, source, std::chrono::steady_clock::now() + limits_.loginGrace});
            startWatchdogLocked();
        }
        wakeWatchdog_.notify_all();
        const std::weak_ptr<SSHConnection> weak = connection;
        try {
            std::thread([registry = shared_from_this(), connection = std::move(connection)]() mutable {
                // The weak pointer keeps the control block, so no later
                // connection can be taken for this one (an address can be reused).
                const std::weak_ptr<SSHConnection> self = connection;
                try {
                    connection->run();
                } catch (const std::exception& error) {
                    logSSH(std::string("SSH connection ended by an error: ") + error.what());
                }
                connection.reset();
                // This thread's OpenSSL state (its random generators) goes
                // before the registry hears of the end: the server's stop
                // waits only for that, and a process that exits right after
                // would otherwise end with the thread still holding it.
                OPENSSL_thread_stop();
                registry->remove(self);
            }).detach();
        } catch (const std::system_error& error) {
            // Out of threads: this client is turned away, the listener goes on.
            logSSH("SSH connection from " + source + " refused: no thread (" + error.what() + ")");
            remove(weak);
        }
    }

    void stopAllAndWait() {
        std::unique_lock lock(lock_);
        for (auto& entry : live_) {
            if (auto connection = entry.connection.lock()) connection->requestStop();
        }
        gone_.wait(lock, [this] { return live_.empty(); });
    }

private:
    struct Entry {
        std::weak_ptr<SSHConnection> connection;
        std::string source;
        std::chrono::steady_clock::time_point loginDeadline;
    };

    void remove(const std::weak_ptr<SSHConnection>& ended) {
        bool lastLeft = false;
        {
            std::lock_guard lock(lock_);
            const auto before = live_.size();
            std::erase_if(live_, [&ended](const Entry& entry) {
                const auto& weak = entry.connection;
                const bool same = !weak.owner_before(ended) && !ended.owner_before(weak);
                return same || weak.expired();
            });
            lastLeft = before > 0 && live_.empty();
            gone_.notify_all();
        }
        // The burst is over: what its threads freed goes back to the system,
        // at once when no one is left, else once the others are quiet too.
        if (lastLeft) MallocTuning::giveBackFreedMemory();
        QuietMemoryTrim::shared().noteLoadEnded();
    }

    void startWatchdogLocked() {
        if (watchdog_.joinable()) return;
        try {
            watchdog_ = std::thread([this] { watch(); });
        } catch (const std::system_error& error) {
            // Tried again with the next connection.
            logSSH(std::string("SSH login watchdog not started: ") + error.what());
        }
    }

    void stopWatchdog() {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        wakeWatchdog_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
    }

    // Ends every connection that is still not logged in at its deadline.
    void watch() {
        std::unique_lock lock(lock_);
        while (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> next;
            for (auto& entry : live_) {
                auto connection = entry.connection.lock();
                if (!connection || connection->isLoggedIn()) continue;
                if (entry.loginDeadline <= now) {
                    entry.loginDeadline = std::chrono::steady_clock::time_point::max();
                    unprovenLog_->logLine(entry.source + " grace", SystemClock::shared().now(),
                                          "SSH login grace time exceeded for " + entry.source + ", closing", "ssh");
                    connection->requestStop();
                } else if (!next || entry.loginDeadline < *next) {
                    next = entry.loginDeadline;
                }
            }
            if (next) {
                wakeWatchdog_.wait_until(lock, *next);
            } else {
                wakeWatchdog_.wait(lock);
            }
        }
    }

    AmbervaleSSHServer::ConnectionLimits limits_;
    std::mutex lock_;
    std::condition_variable gone_;
    std::condition_variable wakeWatchdog_;
    std::vector<Entry> live_;
    std::thread watchdog_;
    bool stopping_ = false;
    const std::shared_ptr<LogThrottle> unprovenLog_ = std::make_shared<LogThrottle>();
};

struct BindDeleter {
    void operator()(ssh_bind bind) const { libssh().ssh_bind_free(bind); }
};

}  // namespace

// One start of the server: the listening socket, its thread, and what the
// connections accepted by it share.
class SSHListener : public std::enable_shared_from_this<SSHListener> {
public:
    using ClosedHandler = std::function<void(SSHListener*)>;

    SSHListener(std::unique_ptr<ssh_bind_struct, BindDeleter> bind, SSHConnectionServices services,
                std::shared_ptr<ConnectionRegistry> connections, ClosedHandler onClosed)
        : acceptor_(io_),
          retryTimer_(io_),
          bind_(std::move(bind)),
          services_(std::move(services)),
          connections_(std::move(connections)),
          onClosed_(std::move(onClosed)) {}

    // Binds and listens; answers the error of the step that failed.
    boost::system::error_code open(const std::string& host, int port) {
        boost::system::error_code error;
        auto address = asio::ip::make_address(host, error);
        if (error) return error;
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        // Made close-on-exec from the start: no child may inherit the listener.
        int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return {errno, boost::system::system_category()};
        acceptor_.assign(endpoint.protocol(), fd, error);
        if (error) {
            ::close(fd);
            return error;
        }
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
        if (!error) boundPort_ = acceptor_.local_endpoint(error).port();
        return error;
    }

    void run() {
        waitForClient();
        thread_ = std::thread([self = shared_from_this()] { self->io_.run(); });
    }

    void close() {
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            // Asked from a close completion on the listener's own thread.
            closeNow();
            thread_.detach();
            return;
        }
        // The posted close runs unless the thread has already ended; it
        // holds no reference, so a close that never runs leaks nothing.
        asio::post(io_, [this] { closeNow(); });
        if (thread_.joinable()) thread_.join();
        closeNow();
    }

    int boundPort() const { return boundPort_; }

private:
    void waitForClient() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code error) {
            if (error) {
                self->closed();
            } else {
                self->acceptPending();
            }
        });
    }

    void acceptPending() {
        for (;;) {
            int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                handOver(fd);
                continue;
            }
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Out of descriptors or memory: wait a little instead of spinning.
                logSSH("SSH accept failed errno=" + std::to_string(error) + ", retrying");
                retryTimer_.expires_after(std::chrono::milliseconds(100));
                retryTimer_.async_wait([self = shared_from_this()](boost::system::error_code timerError) {
                    if (timerError) {
                        self->closed();
                    } else {
                        self->waitForClient();
                    }
                });
                return;
            }
            logSSH("SSH accept failed errno=" + std::to_string(error));
            closed();
            return;
        }
        waitForClient();
    }

    // The peer's party is told on the thread that tells them (a look at
    // processes can take the whole time allowed), then the socket comes back
    // here; one the listener no longer takes is closed with its holder.
    void handOver(int fd) {
        if (!services_.proofs) {
            admit(fd, PinAttemptLimiter::sourceKeyOfPeer(fd));
            return;
        }
        auto held = std::shared_ptr<int>(new int(fd), [](int* socket) {
            if (*socket >= 0) ::close(*socket);
            delete socket;
        });
        services_.proofs->judgePeerOf(fd, [weak = weak_from_this(), held](std::string peer) {
            const auto self = weak.lock();
            if (!self) return;
            asio::post(self->io_, [weak, held, peer = std::move(peer)] {
                const auto listener = weak.lock();
                if (!listener || !listener->acceptor_.is_open()) return;
                listener->admit(std::exchange(*held, -1), peer);
            });
        });
    }

    // Slots before login are counted per party for peers on this computer,
    // per address for others.
    void admit(int fd, const std::string& peer) {
        const std::string source = PeerProofs::limitKey(peer);
        if (!connections_->admits(source)) {
            connections_->unprovenLog()->logLine(source + " refused", SystemClock::shared().now(),
                                                 "SSH connection from " + source +
                                                     " refused: too many connections not logged in",
                                                 "ssh");
            ::close(fd);
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssh_session session = libssh().ssh_new();
        if (session == nullptr) {
            logSSH("SSH connection from " + source + " refused: out of memory");
            ::close(fd);
            return;
        }
        if (libssh().ssh_bind_accept_fd(bind_.get(), session, fd) != SSH_OK) {
            logSSH(std::string("SSH accept failed: ") + libssh().ssh_get_error(bind_.get()));
            const bool sessionOwnsSocket = libssh().ssh_get_fd(session) == fd;
            libssh().ssh_free(session);
            if (!sessionOwnsSocket) ::close(fd);
            return;
        }
        connections_->launch(std::make_shared<SSHConnection>(session, services_, peer));
    }

    void closeNow() {
        boost::system::error_code ignored;
        retryTimer_.cancel();
        acceptor_.close(ignored);
    }

    void closed() {
        closeNow();
        if (onClosed_) onClosed_(this);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retryTimer_;
    std::thread thread_;
    std::unique_ptr<ssh_bind_struct, BindDeleter> bind_;
    SSHConnectionServices services_;
    std::shared_ptr<ConnectionRegistry> connections_;
    ClosedHandler onClosed_;
    int boundPort_ = 0;
};

struct AmbervaleSSHServer::State : std::enable_shared_from_this<AmbervaleSSHServer::State> {
    State(std::filesystem::path root, int port, std::string pin, std::shared_ptr<ITeamIsolation> teamIsolation)
        : listenPort(port),
          projectsRoot(std::move(root)),
          hostKey(loadOrCreateHostKey()),
          isolation(std::move(teamIsolation)),
          auth(std::make_shared<PairingAuthDelegate>(AmbervaleBonjour::sshUser, std::move(pin), authorizedKeysURL(),
                                                     isolation)),
          connections(std::make_shared<ConnectionRegistry>()) {}

    void listenerClosed(SSHListener* listener) {
        std::function<void()> callback;
        {
            std::lock_guard guard(lock);
            if (server.get() != listener) return;
            if (!running.exchange(false)) return;
            callback = onUnexpectedClose;
        }
        AmbervaleCrashGuard::log("SSH closeFuture while Accepting", "crash");
        if (callback) callback();
    }

    mutable std::mutex lock;
    int listenPort;
    std::string listenHost = "0.0.0.0";
    std::filesystem::path projectsRoot;
    std::optional<std::string> lastError;
    std::atomic<bool> running{false};
    std::shared_ptr<SSHListener> server;
    std::function<void()> onUnexpectedClose;
    std::shared_ptr<PinAttemptLimiter> pinAttempts = PinAttemptLimiter::shared();
    std::shared_ptr<PeerProofs> proofs = PeerProofs::shared();
    std::optional<std::string> loginShell;
    const std::shared_ptr<SSHLoginEvents> logins = std::make_shared<SSHLoginEvents>();

    const Ed25519HostKey hostKey;
    const std::shared_ptr<ITeamIsolation> isolation;
    const std::shared_ptr<PairingAuthDelegate> auth;
    const std::shared_ptr<ConnectionRegistry> connections;
};

AmbervaleSSHServer::AmbervaleSSHServer(std::filesystem::path projectsRoot, int port, std::optional<std::string> pin,
                                       std::shared_ptr<ITeamIsolation> isolation) {
    initialiseEngineOnce();
    if (!isolation) isolation = std::make_shared<DisarmedTeamIsolation>();
    state_ = std::make_shared<State>(std::move(projectsRoot), port, pin ? std::move(*pin) : randomPIN(),
                                     std::move(isolation));
}

AmbervaleSSHServer::~AmbervaleSSHServer() {
    try {
        stop();
    } catch (...) {
    }
    state_->connections->stopAllAndWait();
}

void AmbervaleSSHServer::start() {
    const int port = listenPort();
    if (port < 0 || port > 65535) {
        // Bound as 16 bits it would silently become another port.
        const std::string text = bindFailureText(port, std::strerror(EINVAL));
        {
            std::lock_guard guard(state_->lock);
            state_->lastError = text;
        }
        logSSH(text);
        throw Error("AmbervaleSSH", EINVAL, text);
    }
    const std::string host = listenHost();
    const std::filesystem::path root = projectsRoot();
    std::optional<std::string> loginShell;
    {
        std::lock_guard guard(state_->lock);
        loginShell = state_->loginShell;
    }
    logSSH("SSH bind " + host + ":" + std::to_string(port) + " root=" + root.string());
    state_->auth->reloadAuthorizedKeys();

    std::unique_ptr<ssh_bind_struct, BindDeleter> bind(libssh().ssh_bind_new());
    bool no = false;
    libssh().ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    libssh().ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_BANNER, kSoftwareVersion);
    ssh_key engineKey = state_->hostKey.makeEngineKey();
    // The bind takes the key and frees it with itself.
    libssh().ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, engineKey);

    const auto environment = ProcessRunner::inheritedEnvironment();
    SSHConnectionServices services{state_->auth,
                                   std::make_shared<ProcessExecDelegate>(root, state_->isolation, environment, loginShell),
                                   std::make_shared<LocalSFTPDelegate>(root, teammateSFTPRoots(state_->isolation, root))};
    // Forwarding delegates are made anew at every start; listeners that
    // clients opened belong to their connections, not to the start.
    services.directTCPIP = std::make_shared<AmbervaleDirectTCPIPDelegate>();
    services.remoteForward = std::make_shared<AmbervaleRemotePortForwardDelegate>();
    services.shell = std::make_shared<ProcessShellDelegate>(root, state_->isolation, environment, loginShell,
                                                            DurableShellSessionStore::shared());
    services.isolation = state_->isolation;
    services.unprovenLog = state_->connections->unprovenLog();
    services.logins = state_->logins;
    {
        std::lock_guard guard(state_->lock);
        services.pinAttempts = state_->pinAttempts;
        services.proofs = state_->proofs;
    }
    std::weak_ptr<State> weakState = state_;
    auto listener = std::make_shared<SSHListener>(std::move(bind), std::move(services), state_->connections,
                                                  [weakState](SSHListener* closed) {
                                                      if (auto state = weakState.lock()) state->listenerClosed(closed);
                                                  });
    if (auto error = listener->open(host, port)) {
        std::string text = bindFailureText(port, error.message());
        {
            std::lock_guard guard(state_->lock);
            state_->lastError = text;
        }
        logSSH(text);
        throw Error("AmbervaleSSH", error.value(), text);
    }
    {
        std::lock_guard guard(state_->lock);
        state_->server = listener;
        state_->running = true;
        state_->lastError.reset();
    }
    listener->run();
    logSSH("SSH server ready on " + std::to_string(listener->boundPort()) +
           " (DirectTCPIP for Remote-SSH -D; remote port forward; pubkey auth " +
           std::to_string(state_->auth->authorizedKeyCount()) + " keys)");
}

void AmbervaleSSHServer::stop() {
    std::shared_ptr<SSHListener> listener;
    {
        std::lock_guard guard(state_->lock);
        state_->running = false;
        listener = state_->server;
    }
    if (!listener) return;
    logSSH("SSH stop");
    listener->close();
    std::lock_guard guard(state_->lock);
    if (state_->server == listener) state_->server.reset();
}

bool AmbervaleSSHServer::isRunning() const { return state_->running; }

std::optional<std::string> AmbervaleSSHServer::lastError() const {
    std::lock_guard guard(state_->lock);
    return state_->lastError;
}

int AmbervaleSSHServer::listenPort() const {
    std::lock_guard guard(state_->lock);
    return state_->listenPort;
}

void AmbervaleSSHServer::setListenPort(int port) {
    std::lock_guard guard(state_->lock);
    state_->listenPort = port;
}

std::string AmbervaleSSHServer::listenHost() const {
    std::lock_guard guard(state_->lock);
    return state_->listenHost;
}

void AmbervaleSSHServer::setListenHost(std::string host) {
    std::lock_guard guard(state_->lock);
    state_->listenHost = std::move(host);
}

int AmbervaleSSHServer::boundPort() const {
    std::lock_guard guard(state_->lock);
    return state_->server && state_->running ? state_->server->boundPort() : 0;
}

std::filesystem::path AmbervaleSSHServer::projectsRoot() const {
    std::lock_guard guard(state_->lock);
    return state_->projectsRoot;
}

void AmbervaleSSHServer::setProjectsRoot(std::filesystem::path root) {
    std::lock_guard guard(state_->lock);
    state_->projectsRoot = std::move(root);
}

std::string AmbervaleSSHServer::password() const { return state_->auth->password(); }

void AmbervaleSSHServer::setPassword(std::string pin) { state_->auth->setPassword(std::move(pin)); }

void AmbervaleSSHServer::rotatePIN() { setPassword(randomPIN()); }

bool AmbervaleSSHServer::verifyPIN(const std::string& candidate) const { return state_->auth->verifyPIN(candidate); }

void AmbervaleSSHServer::setOnAuthSuccess(std::function<void(std::uint64_t login)> callback) {
    state_->logins->setOnLogin(std::move(callback));
}

void AmbervaleSSHServer::setOnLoginEnded(std::function<void(std::uint64_t login)> callback) {
    state_->logins->setOnLoginEnded(std::move(callback));
}

void AmbervaleSSHServer::setConnectionLimits(ConnectionLimits limits) { state_->connections->setLimits(limits); }

void AmbervaleSSHServer::setPinAttemptLimiter(std::shared_ptr<PinAttemptLimiter> limiter) {
    std::lock_guard guard(state_->lock);
    state_->pinAttempts = std::move(limiter);
}

void AmbervaleSSHServer::setPeerProofs(std::shared_ptr<PeerProofs> proofs) {
    std::lock_guard guard(state_->lock);
    state_->proofs = std::move(proofs);
}

void AmbervaleSSHServer::setLoginShell(std::string program) {
    std::lock_guard guard(state_->lock);
    state_->loginShell = std::move(program);
}

void AmbervaleSSHServer::setOnUnexpectedClose(std::function<void()> callback) {
    std::lock_guard guard(state_->lock);
    state_->onUnexpectedClose = std::move(callback);
}

const Ed25519HostKey& AmbervaleSSHServer::hostKey() const { return state_->hostKey; }

std::string AmbervaleSSHServer::randomPIN() { return PairingPIN::randomPIN(); }

std::optional<std::string> AmbervaleSSHServer::normalizedPIN(std::string_view chosen) {
    return PairingPIN::normalizedPIN(chosen);
}

std::string AmbervaleSSHServer::bindFailureText(int port, const std::string& description) {
    const bool inUse = UnicodeText::lowercased(description).find("address already in use") != std::string::npos ||
                       description.find("error 48") != std::string::npos ||
                       description.find("EADDRINUSE") != std::string::npos ||
                       description.find("IOError error 1") != std::string::npos;
    if (inUse) {
        return "SSH port " + std::to_string(port) +
               " is still in use after port hygiene. Change the SSH port in Network or stop the other process, "
               "then Start Accepting again. (" +
               description + ")";
    }
    return "SSH bind :" + std::to_string(port) + " failed: " + description;
}

std::filesystem::path AmbervaleSSHServer::authorizedKeysURL() {
    return AppFolders::applicationFolder() / kAuthorizedKeysFileName;
}

Ed25519HostKey AmbervaleSSHServer::loadOrCreateHostKey() {
    return HostKeyStore::loadOrCreate(AppFolders::applicationFolder() / HostKeyStore::kFileName);
}

}  // namespace velto
