#define WITH_SERVER
#include "MacAmbervaleKit/ssh/SSHConnection.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/ssh/SSHChannelEnd.hpp"
#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "MacAmbervaleKit/ssh/auth/TeamChannelTicket.hpp"
#include "MacAmbervaleKit/ssh/exec/ProcessExecContext.hpp"
#include "MacAmbervaleKit/ssh/forward/RefusedForwardRequest.hpp"
#include "MacAmbervaleKit/ssh/shell/SSHShellChannel.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"

namespace velto {
namespace {

void logConnectionLine(const std::string& message, const char* category) { AmbervaleFileLogger::logLine(message, category); }

// The connection served on this thread, whose client libssh's warnings are about.
thread_local SSHConnection* engineLogConnection = nullptr;

// libssh's own warnings, for the host's log. Its log settings belong to the
// calling thread, so every connection thread installs them.
void engineWarning(int priority, const char* function, const char* buffer) {
    if (priority > SSH_LOG_WARNING) return;
    // A client saying goodbye or dropping its socket is no warning of ours,
    // nor is a global request libssh turned away (named where it matters).
    if (function != nullptr && (std::string_view(function) == "ssh_packet_disconnect_callback" ||
                                std::string_view(function) == "ssh_socket_exception_callback" ||
                                RefusedForwardRequest::isGlobalRefusalWarning(function, buffer ? buffer : ""))) {
        return;
    }
    const std::string line =
        std::string("libssh ") + (function ? function : "-") + ": " + LogLineText::clientText(buffer ? buffer : "");
    if (engineLogConnection != nullptr) {
        engineLogConnection->logClientLine("engine", line, "ssh");
    } else {
        logConnectionLine(line, "ssh");
    }
}

}  // namespace

// The channel data of one session channel and the exec it runs. libssh holds
// a pointer to it as callback data until the channel is handed back.
struct SSHConnection::SessionChannel final : IExecChannel {
    SSHConnection* connection = nullptr;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    std::map<std::string, std::string> environment;
    // What a pty-req asked for, before the shell or command it is for.
    std::optional<TerminalRequest> terminal;
    std::unique_ptr<ProcessExecContext> exec;
    std::unique_ptr<SSHShellChannel> shell;
    std::unique_ptr<SFTPChannelSession> sftp;
    bool clientEOF = false;
    bool clientClosed = false;
    bool sentOutput = false;

    std::size_t write(ExecStream stream, const char* data, std::size_t size) override {
        if (clientClosed || !libssh().ssh_channel_is_open(channel)) return 0;
        std::size_t room = std::min<std::size_t>(size, libssh().ssh_channel_window_size(channel));
        room = std::min<std::size_t>(room, INT32_MAX);
        if (room == 0) return 0;
        const auto length = static_cast<std::uint32_t>(room);
        int written = stream == ExecStream::standardOutput ? libssh().ssh_channel_write(channel, data, length)
                                                           : libssh().ssh_channel_write_stderr(channel, data, length);
        if (written <= 0) return 0;
        if (stream == ExecStream::standardOutput && !sentOutput) {
            // From now on the client may find its output closed and say so.
            sentOutput = true;
            connection->watchEngineDetail();
        }
        return static_cast<std::size_t>(written);
    }

    bool outputBacklogged() override {
        return sessionOutputWaits(connection->session_);
    }

    std::size_t takeHeldInput(char* buffer, std::size_t size) override {
        if (clientClosed) return 0;
        int n = libssh().ssh_channel_read_nonblocking(channel, buffer, static_cast<std::uint32_t>(size), 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void finish(const ChildExit& exit) override {
        if (clientClosed) return;
        SSHChannelEnd::finish(channel, exit);
    }

    // The client no longer takes what the command or shell prints.
    void clientStoppedReading() {
        if (exec) exec->clientStoppedReading();
        if (shell) shell->clientStoppedReading();
    }

    // Whether the client may yet tell that its output closed: a client
    // learns that only when it writes what it got, so a command that has
    // printed nothing (`tar x` fed from the client) cannot hear of it.
    bool mayStopReading() const { return shell || (exec && sentOutput); }

    // A channel serves one thing: a command, a shell or SFTP.
    bool busy() const { return exec || shell || sftp || clientClosed; }

    // Opened, its command, shell or subsystem not yet asked for: OpenSSH's
    // client sends its no-more-sessions notice then, named only in libssh's
    // detail lines.
    bool awaitsRequest() const { return !busy(); }

    bool done() const { return clientClosed || (shell && shell->finished()) || (exec && exec->exitReported()) || (sftp && sftp->finished()); }

    SFTPChannelSession::Carrier sftpCarrier() {
        return {[this](const char* data, std::size_t size) { return write(ExecStream::standardOutput, data, size); },
                [this](char* buffer, std::size_t size) { return takeHeldInput(buffer, size); },
                [this] { finish(ChildExit()); }};
    }
};

// The C entry points libssh calls; each forwards to its connection or channel.
// They only record, start a child or write to a pipe: channels are freed and
// the loop's tables changed only by the loop itself, between libssh calls.
struct SSHConnectionCallbacks {
    using SessionChannel = SSHConnection::SessionChannel;

    // No exception may cross libssh's C frames: one that escapes our code
    // counts as a refusal.
    template <class Body>
    static bool guarded(Body&& body) {
        try {
            return body();
        } catch (const std::exception& error) {
            logConnectionLine(std::string("SSH request failed: ") + error.what(), "ssh");
        } catch (...) {
            logConnectionLine("SSH request failed", "ssh");
        }
        return false;
    }

    static SSHConnection& of(void* userdata) { return *static_cast<SSHConnection*>(userdata); }
    static SessionChannel& channelOf(void* userdata) { return *static_cast<SessionChannel*>(userdata); }

    // libssh's log lines on this connection's thread: its warnings, and while
    // the connection asks for them, the detail lines that alone name the
    // requests libssh turns away by itself.
    static void engineLog(int priority, const char* function, const char* buffer, void* userdata) {
        engineWarning(priority, function, buffer);
        if (priority <= SSH_LOG_WARNING || userdata == nullptr || function == nullptr || buffer == nullptr) return;
        auto& connection = of(userdata);
        if (RefusedForwardRequest::isNoMoreSessionsNotice(function, buffer)) {
            connection.noMoreSessions_ = true;
        } else if (auto name = RefusedForwardRequest::refusedGlobalRequest(function, buffer)) {
            logConnectionLine(RefusedForwardRequest::logLine(*name), "ssh");
        } else if (auto type = RefusedForwardRequest::openedChannelType(function, buffer)) {
            connection.openingChannelType_ = *type;
        } else if (auto request = EngineChannelRequest::fromDetailLine(function, buffer)) {
            connection.lastChannelRequest_ = std::move(request);
        }
    }

    // A channel request libssh does not know, named by the detail line just
    // before it. The client's end of output is served; every other one is
    // refused as before (a reply goes only where the client asked for one).
    static void unknownChannelRequest(SSHConnection& connection, ssh_message message) {
        const auto request = std::exchange(connection.lastChannelRequest_, std::nullopt);
        if (!request || !EngineChannelRequest::isEndOfWrite(*request)) return;
        ssh_channel channel = libssh().ssh_message_channel_request_channel(message);
        for (auto* table : {&connection.channels_, &connection.newChannels_}) {
            for (auto& state : *table) {
                if (state->channel == channel) state->clientStoppedReading();
            }
        }
    }

    // A channel type libssh does not know (a Unix socket for ssh -L or -W,
    // a tunnel): refused, with its name when libssh's detail lines gave it.
    static void refuseUnknownChannel(SSHConnection& connection) {
        logConnectionLine(RefusedForwardRequest::logLine(connection.openingChannelType_), "ssh");
        connection.openingChannelType_.clear();
    }

    // The password is the pairing PIN: while the client's address is paused
    // for wrong PINs, the attempt is refused unheard, like a wrong one.
    static int password(ssh_session, const char* user, const char* password, void* userdata) {
        auto& connection = of(userdata);
        // Attempts that arrive after the last allowed one are refused unheard.
        if (connection.disconnectRequested_) return SSH_AUTH_DENIED;
        PairingAuthDelegate::PasswordRequest request{password ? password : ""};
        const std::string name = user ? user : "";
        const bool admitted = connection.services_.pinAttempts->attempt(connection.source_, [&] {
            return guarded([&] { return connection.services_.auth->authenticate(name, request, connection.source_); });
        });
        if (admitted) {
            connection.loggedIn(name);
            return SSH_AUTH_SUCCESS;
        }
        connection.countAuthFailure();
        return SSH_AUTH_DENIED;
    }

    // Clients ask "none" first to learn the methods; it is refused but, as a
    // question rather than a guess, neither logged as a failure nor counted.
    static int none(ssh_session, const char* user, void* userdata) {
        auto& connection = of(userdata);
        if (connection.disconnectRequested_) return SSH_AUTH_DENIED;
        const std::string name = user ? user : "";
        guarded([&] { return connection.services_.auth->authenticate(name, PairingAuthDelegate::NoneRequest{}); });
        return SSH_AUTH_DENIED;
    }

    static void refuseOtherMethod(SSHConnection& connection, const std::string& name) {
        guarded([&] {
            return connection.services_.auth->authenticate(name, PairingAuthDelegate::OtherRequest{},
                                                           connection.source_);
        });
    }

    static int publicKey(ssh_session, const char* user, ssh_key_struct* key, char signatureState, void* userdata) {
        auto& connection = of(userdata);
        if (connection.disconnectRequested_) return SSH_AUTH_DENIED;
        const std::string name = user ? user : "";
        if (signatureState != SSH_PUBLICKEY_STATE_NONE && signatureState != SSH_PUBLICKEY_STATE_VALID) {
            // The client could not prove that it holds the private key.
            connection.logClientLine(
                "publicKey", "SSH auth FAIL user=" + LogLineText::clientText(name) + " via=publicKey (bad signature)",
                "auth");
            connection.countAuthFailure();
            return SSH_AUTH_DENIED;
        }
        const bool signedPass = signatureState == SSH_PUBLICKEY_STATE_VALID;
        PairingAuthDelegate::PublicKeyRequest request{key, signedPass};
        if (!guarded([&] { return connection.services_.auth->authenticate(name, request, connection.source_); })) {
            connection.countAuthFailure();
            return SSH_AUTH_DENIED;
        }
        if (signedPass) {
            // The owner's key proves the address as the PIN would: wrong
            // PINs from many others then no longer pause it.
            connection.services_.pinAttempts->recordSuccess(connection.source_);
            connection.loggedIn(name);
        }
        return SSH_AUTH_SUCCESS;
    }

    // After OpenSSH's no-more-sessions notice a further session is what a
    // client taken over would ask for: as sshd does, it is refused and the
    // connection ends (forwarded connections with it).
    static void refuseSessionAfterNotice(SSHConnection& connection) {
        logConnectionLine("ssh session refused: the client said it opens no further session "
                          "(no-more-sessions@openssh.com); closing the connection",
                          "ssh");
        libssh().ssh_session_set_disconnect_message(connection.session_,
                                                    "session refused: the client said it opens no further session");
        connection.disconnectRequested_ = true;
    }

    static ssh_channel openSession(ssh_session session, void* userdata) {
        auto& connection = of(userdata);
        if (!connection.userName_) return nullptr;
        if (connection.noMoreSessions_) {
            refuseSessionAfterNotice(connection);
            return nullptr;
        }
        auto state = std::make_unique<SessionChannel>();
        state->connection = &connection;
        state->channel = libssh().ssh_channel_new(session);
        if (state->channel == nullptr) return nullptr;
        auto& callbacks = state->callbacks;
        callbacks.userdata = state.get();
        callbacks.channel_data_function = &data;
        callbacks.channel_eof_function = &eof;
        callbacks.channel_close_function = &close;
        callbacks.channel_exec_request_function = &exec;
        callbacks.channel_env_request_function = &environment;
        callbacks.channel_pty_request_function = &pty;
        callbacks.channel_shell_request_function = &shell;
        callbacks.channel_pty_window_change_function = &windowChange;
        callbacks.channel_subsystem_request_function = &subsystem;
        callbacks.channel_auth_agent_req_function = &agentForwarding;
        ssh_callbacks_init(&callbacks);
        libssh().ssh_set_channel_callbacks(state->channel, &callbacks);
        ssh_channel channel = state->channel;
        connection.newChannels_.push_back(std::move(state));
        return channel;
    }

    static int data(ssh_session, ssh_channel, void* bytes, uint32_t length, int isStderr, void* userdata) {
        auto& state = channelOf(userdata);
        if (state.shell && !isStderr) {
            ++state.connection->shellInputs_;
            return static_cast<int>(state.shell->clientData(static_cast<const char*>(bytes), length));
        }
        // Extended data from a client has no meaning for a command; data before
        // a command has no reader.
        if (!isStderr && state.sftp) {
            return static_cast<int>(state.sftp->clientData(static_cast<const char*>(bytes), length));
        }
        if (isStderr || !state.exec) return static_cast<int>(length);
        return static_cast<int>(state.exec->clientData(static_cast<const char*>(bytes), length));
    }

    static void eof(ssh_session, ssh_channel, void* userdata) {
        auto& state = channelOf(userdata);
        state.clientEOF = true;
        if (state.shell) state.shell->clientEOF();
        if (state.exec) state.exec->clientEOF();
        if (state.sftp) state.sftp->clientEOF();
    }

    static void close(ssh_session, ssh_channel, void* userdata) {
        auto& state = channelOf(userdata);
        state.clientClosed = true;
        if (state.exec) state.exec->terminate();
        if (state.shell) state.shell->channelGone();
    }

    static int exec(ssh_session, ssh_channel, const char* command, void* userdata) {
        auto& state = channelOf(userdata);
        if (state.busy()) return -1;
        auto& connection = *state.connection;
        notePresentedTicket(state);
        ProcessExecDelegate::Request request{command ? command : "", state.environment, connection.userName_,
                                             state.terminal, connection.origin_};
        return startExec(state, [&] { return connection.services_.exec->plan(request); });
    }

    // A shell without a terminal (ssh host < script, a heredoc, cmd | ssh
    // host) is a script on standard input: it runs as a command does and
    // ends with the script's status; nothing of it is parked.
    static int pipedShell(SessionChannel& state) {
        auto& connection = *state.connection;
        ProcessExecDelegate::Request request{"", state.environment, connection.userName_, std::nullopt,
                                             connection.origin_};
        return startExec(state, [&] {
            return connection.services_.exec->planPipedShell(request);
        });
    }

    // Starts what the plan says on the channel, or reports its denial there.
    template <class Plan>
    static int startExec(SessionChannel& state, Plan&& makePlan) {
        const bool started = guarded([&] {
            ExecPlan plan = makePlan();
            if (auto* launch = std::get_if<ExecLaunch>(&plan)) {
                state.exec = ProcessExecContext::start(*launch, state);
            } else {
                state.exec = ProcessExecContext::denied(std::get<ExecDenial>(plan), state);
            }
            return true;
        });
        if (!started || !state.exec) return -1;
        if (state.clientEOF) state.exec->clientEOF();
        return 0;
    }

    static int environment(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
        auto& state = channelOf(userdata);
        if (name == nullptr || state.exec) return -1;
        ProcessExecDelegate::setClientEnvironment(state.environment, value ? value : "", name);
        return 0;
    }

    // Kept for the shell or command that follows on the channel, which then
    // starts on a terminal of this type and size.
    static int pty(ssh_session, ssh_channel, const char* term, int columns, int rows, int, int, void* userdata) {
        auto& state = channelOf(userdata);
        if (state.busy()) return -1;
        state.terminal = TerminalRequest{term ? term : "", std::max(columns, 0), std::max(rows, 0)};
        return 0;
    }

    static int shell(ssh_session session, ssh_channel channel, void* userdata) {
        auto& state = channelOf(userdata);
        auto& connection = *state.connection;
        if (state.busy() || !connection.services_.shell) return -1;
        notePresentedTicket(state);
        if (!state.terminal) return pipedShell(state);
        ShellRequest request{state.environment, connection.userName_, state.terminal, connection.origin_};
        guarded([&] {
            state.shell = SSHShellChannel::start(*connection.services_.shell, request, session, channel);
            return true;
        });
        return state.shell ? 0 : -1;
    }

    // ssh -A. libssh takes this request itself, forwards nothing and sends no
    // reply (OpenSSH asks for none); it only tells the host of it here, so
    // that the log says it was refused.
    static void agentForwarding(ssh_session, ssh_channel, void*) {
        logConnectionLine("ssh auth-agent-req@openssh.com refused: agent forwarding (ssh -A) is not offered", "ssh");
    }

    static int windowChange(ssh_session, ssh_channel, int columns, int rows, int, int, void* userdata) {
        auto& state = channelOf(userdata);
        if (state.shell) state.shell->windowChange(columns, rows);
        if (state.exec) state.exec->windowChange(columns, rows);
        if (state.terminal && !state.busy()) {
            state.terminal->columns = std::max(columns, 0);
            state.terminal->rows = std::max(rows, 0);
        }
        return 0;
    }

    // A ticket that a channel of this connection carries when it starts also
    // counts for the connection's forwarding (which verifies it itself).
    static void notePresentedTicket(SessionChannel& state) {
        auto ticket = state.environment.find(TeamChannelTicket::kEnvironmentKey);
        if (ticket != state.environment.end()) state.connection->forwardingGate_.ticketPresented(ticket->second);
    }

    // While isolation is armed, forwarding needs the connection's own ticket;
    // a refusal is logged with the ticket's presence, never its text.
    static bool forwardingAdmitted(SSHConnection& connection, const char* kind) {
        auto refusal = connection.forwardingGate_.refusal(connection.userName_);
        if (!refusal) return true;
        logConnectionLine(std::string("ssh ") + kind +
                              " isolation deny user=" + LogLineText::clientText(connection.userName_.value_or("-")) +
                              " ticket=" + (connection.forwardingGate_.hasPresentedTicket() ? "true" : "false") +
                              " err=" + *refusal,
                          "ssh");
        return false;
    }

    // The channel's own ticket, checked when the channel starts; a refusal
    // is logged with the ticket's presence, never its text.
    static bool teamChannelAdmitted(SessionChannel& state) {
        auto& connection = *state.connection;
        if (!connection.services_.isolation) return true;
        try {
            TeamChannelTicket::admit(*connection.services_.isolation, connection.userName_, state.environment);
            return true;
        } catch (const std::exception& error) {
            const bool ticket = state.environment.count(TeamChannelTicket::kEnvironmentKey) > 0;
            logConnectionLine("sftp isolation deny user=" + connection.userName_.value_or("-") +
                        " ticket=" + (ticket ? "true" : "false") + " err=" + error.what(),
                    "ssh");
            return false;
        }
    }

    // Subsystems other than "sftp" are not served; the client is told so at
    // once rather than left waiting.
    static int subsystem(ssh_session, ssh_channel, const char* name, void* userdata) {
        auto& state = channelOf(userdata);
        auto& services = state.connection->services_;
        if (name != nullptr && std::string_view(name) == "sftp" && services.sftp && !state.busy()) {
            notePresentedTicket(state);
            if (!teamChannelAdmitted(state)) return -1;
            const char* banner = libssh().ssh_get_clientbanner(state.connection->session_);
            SFTPSymlinkOrder order = SFTPSymlinkOrders::forClient(banner ? banner : "");
            logConnectionLine("sftp start user=" + LogLineText::clientText(state.connection->userName_.value_or("-")) +
                                  " client=" + LogLineText::clientText(banner ? banner : "-") +
                                  " symlink=" + SFTPSymlinkOrders::name(order),
                              "sftp");
            state.sftp = std::make_unique<SFTPChannelSession>(services.sftp, state.connection->userName_,
                                                              state.sftpCarrier(), SFTPChannelSession::Limits{},
                                                              order);
            return 0;
        }
        logConnectionLine(
            std::string("ssh subsystem request refused name=") + LogLineText::clientText(name ? name : "-"), "ssh");
        return -1;
    }

    // Everything the callbacks above do not take: port forwarding and other
    // global or channel-open requests. Answering 1 makes libssh refuse it.
    static int message(ssh_session, ssh_message message, void* userdata) {
        auto& connection = of(userdata);
        // Login methods without a callback of their own (keyboard-interactive
        // and any other): refused, logged and counted as a failed attempt.
        if (libssh().ssh_message_type(message) == SSH_REQUEST_AUTH) {
            if (!connection.disconnectRequested_) {
                const char* user = libssh().ssh_message_auth_user(message);
                refuseOtherMethod(connection, user ? user : "");
                connection.countAuthFailure();
            }
            return 1;
        }
        const int type = libssh().ssh_message_type(message);
        const int subtype = libssh().ssh_message_subtype(message);
        if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_UNKNOWN) {
            guarded([&] {
                refuseUnknownChannel(connection);
                return true;
            });
            return 1;
        }
        if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_UNKNOWN) {
            guarded([&] {
                unknownChannelRequest(connection, message);
                return true;
            });
            return 1;
        }
        // ssh -X. A callback for it would make libssh accept it, so it is
        // refused here, where libssh replies for the host.
        if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_X11) {
            logConnectionLine("ssh x11-req refused: X11 forwarding (ssh -X) is not offered", "ssh");
            return 1;
        }
        connection.openingChannelType_.clear();
        const bool directTCPIP = type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP;
        const bool remoteForward = type == SSH_REQUEST_GLOBAL && subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD;
        // Forwarding is for logged-in clients only.
        if (connection.forwarding_ && connection.userName_) {
            if ((directTCPIP || remoteForward) && !guarded([&] {
                    return forwardingAdmitted(connection, directTCPIP ? "direct-tcpip" : "tcpip-forward");
                })) {
                return 1;
            }
            return guarded([&] { return connection.forwarding_->handleMessage(message, connection.userName_); }) ? 0
                                                                                                               : 1;
        }
        if (directTCPIP) {
            connection.logClientLine("forward refused", "ssh direct-tcpip refused", "ssh");
        } else if (remoteForward) {
            connection.logClientLine("forward refused", "ssh tcpip-forward refused", "ssh");
        }
        return 1;
    }
};

SSHConnection::SSHConnection(ssh_session_struct* session, SSHConnectionServices services, std::string peer)
    : session_(session), services_(std::move(services)), forwardingGate_(services_.isolation) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // PIN pauses count a local client by its party, as its peer names it.
    source_ = PeerProofs::limitKey(peer);
    peer_ = std::move(peer);
    origin_ = SSHSessionOrigin::ofSocket(libssh().ssh_get_fd(session_));
}

SSHConnection::~SSHConnection() {
    if (proof_) services_.proofs->release(*proof_);
    if (session_ != nullptr) libssh().ssh_free(session_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SSHConnection::requestStop() {
    stopRequested_ = true;
    std::lock_guard lock(socketLock_);
    if (socketClosed_) return;
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
    }
    // Also ends a key exchange or login that blocks inside libssh.
    socket_t fd = libssh().ssh_get_fd(session_);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void SSHConnection::run() {
    libssh().ssh_set_log_level(SSH_LOG_WARNING);
    libssh().ssh_set_log_callback(&SSHConnectionCallbacks::engineLog);
    libssh().ssh_set_log_userdata(this);
    engineLogConnection = this;
    if (wakeFd_ < 0) {
        // Without its wake-up descriptor the loop could not be stopped.
        logClientLine("refused", "SSH connection from " + source_ + " refused: no descriptor left", "ssh");
    } else if (serve()) {
        loop();
    }
    shutdownEverything();
    // What libssh logs from here on (freeing the session) is no longer this
    // connection's to read.
    libssh().ssh_set_log_level(SSH_LOG_WARNING);
    libssh().ssh_set_log_userdata(nullptr);
    engineLogConnection = nullptr;
    if (login_ && services_.logins) services_.logins->loginEnded(*login_);
}

void SSHConnection::logClientLine(const std::string& kind, const std::string& message, const char* category) {
    if (loggedIn_) {
        logConnectionLine(message, category);
    } else {
        services_.unprovenLog->logLine(source_ + " " + kind, SystemClock::shared().now(), message, category);
    }
}

// A teammate's login proves its peer only for what that teammate may see.
void SSHConnection::loggedIn(const std::string& name) {
    userName_ = name;
    loggedIn_ = true;
    if (!login_ && services_.logins) login_ = services_.logins->loginBegan();
    if (!services_.proofs) return;
    PeerProofs::Scope scope;
    if (services_.isolation) {
        if (auto teammate = services_.isolation->teamUserID(name)) scope.teammate = PeerProofs::Teammate{*teammate, {}};
    }
    if (!proof_) proof_ = services_.proofs->newHolder();
    services_.proofs->prove(*proof_, peer_, std::move(scope));
}

bool SSHConnection::serve() {
    serverCallbacks_ = std::make_unique<ssh_server_callbacks_struct>();
    auto& callbacks = *serverCallbacks_;
    callbacks.userdata = this;
    callbacks.auth_password_function = &SSHConnectionCallbacks::password;
    callbacks.auth_none_function = &SSHConnectionCallbacks::none;
    callbacks.auth_pubkey_function = &SSHConnectionCallbacks::publicKey;
    callbacks.channel_open_request_session_function = &SSHConnectionCallbacks::openSession;
    ssh_callbacks_init(&callbacks);
    libssh().ssh_set_server_callbacks(session_, &callbacks);
    libssh().ssh_set_message_callback(session_, &SSHConnectionCallbacks::message, this);
    libssh().ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
    if (stopRequested_) return false;
    if (libssh().ssh_handle_key_exchange(session_) != SSH_OK) {
        if (!stopRequested_) {
            logClientLine("kex", std::string("SSH key exchange failed: ") + libssh().ssh_get_error(session_), "ssh");
        }
        return false;
    }
    libssh().ssh_set_blocking(session_, 0);
    forwarding_ = std::make_unique<SSHPortForwarding>(
        session_, SSHPortForwarding::Services{services_.directTCPIP, services_.remoteForward, services_.proofs,
                                              services_.isolation});
    event_ = libssh().ssh_event_new();
    return event_ != nullptr && libssh().ssh_event_add_session(event_, session_) == SSH_OK;
}

void SSHConnection::loop() {
    std::vector<pollfd> fds;
    while (true) {
        adoptNewChannels();
        retireChannels();
        if (stopRequested_ || disconnectRequested_) return;
        const int status = libssh().ssh_get_status(session_);
        if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !libssh().ssh_is_connected(session_)) return;

        fds.clear();
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        short socketEvents = POLLIN;
        if ((libssh().ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) socketEvents |= POLLOUT;
        fds.push_back(pollfd{libssh().ssh_get_fd(session_), socketEvents, 0});
        for (auto& channel : channels_) {
            if (channel->exec) channel->exec->appendPollDescriptors(fds);
            if (channel->shell) channel->shell->appendPollDescriptors(fds);
        }
        for (auto& orphan : orphans_) orphan->appendPollDescriptors(fds);
        if (forwarding_) forwarding_->appendPollDescriptors(fds);

        int ready = ::poll(fds.data(), fds.size(), pollTimeout());
        if (ready < 0 && errno != EINTR) {
            logConnectionLine(std::string("SSH connection poll failed errno=") + std::to_string(errno), "ssh");
            return;
        }
        if (ready > 0 && fds[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto ignored = ::read(wakeFd_, &count, sizeof count);
        }
        // Shells first: an echo that is ready goes out before more of the
        // client's packets are read, so a keystroke that arrived behind bulk
        // forward data does not also wait for the next drain.
        if (ready > 0) serviceShells(fds);
        watchEngineDetail();
        if (ready > 0 && fds[1].revents != 0 && !readFromClient()) return;
        // A channel opened by this very poll may already hold SFTP replies
        // to send, and no descriptor of its own would wake the loop for them.
        adoptNewChannels();
        for (auto& channel : channels_) {
            if (channel->sftp) channel->sftp->pump();
            if (channel->shell) channel->shell->pump();
            if (!channel->exec) continue;
            if (ready > 0) channel->exec->handleEvents(fds);
            channel->exec->pump();
        }
        for (auto& orphan : orphans_) {
            if (ready > 0) orphan->handleEvents(fds);
        }
        if (forwarding_) {
            if (ready > 0) forwarding_->handleEvents(fds);
            forwarding_->pump();
        }
    }
}

// What poll found on the shells' terminals, read and sent on. Only the
// channels that took part in that poll are in the table yet.
void SSHConnection::serviceShells(const std::vector<pollfd>& fds) {
    for (auto& channel : channels_) {
        if (!channel->shell) continue;
        channel->shell->handleEvents(fds);
        channel->shell->pump();
    }
}

// Lets libssh read and handle what the client sent. It reads at most 4 KiB
// per poll round: keep going while the socket has more, so that one wake of
// the loop moves more than one small read, but only so far that the
// children's descriptors still get their turn, and not past a shell's input:
// its echo is serviced before more bulk data. Answers false once the
// connection is gone.
bool SSHConnection::readFromClient() {
    constexpr int kSocketRoundsPerWake = 64;
    const std::uint64_t shellInputsBefore = shellInputs_;
    int status = SSH_OK;
    for (int round = 0; round < kSocketRoundsPerWake && status == SSH_OK && !disconnectRequested_ &&
                        shellInputs_ == shellInputsBefore;
         ++round) {
        status = libssh().ssh_event_dopoll(event_, 0);
    }
    return !(status == SSH_ERROR && (libssh().ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0);
}

// libssh writes its detail lines for every packet, so they are asked for
// only while they name something the host needs: while the connection
// carries no channel and no forwarded connection (then they cost nothing
// worth counting, and they name a request libssh refuses by itself, ssh -R
// of a Unix socket, sent before any channel), while a session channel waits
// for its command (OpenSSH's client sends its no-more-sessions notice right
// after it asked for its session), and while a shell or a command that has
// printed something runs, whose client may end its output (`ssh host cmd |
// head`) with a request only these lines name. SFTP, forwarded connections
// and commands that only take input (`tar c | ssh host tar x`) go without
// them; a notice sent while they are off goes unheard, and the connection
// serves on as it did before the notice.
void SSHConnection::watchEngineDetail() {
    const bool carriesData = !channels_.empty() || !newChannels_.empty() || (forwarding_ && forwarding_->openForwardCount() > 0);
    auto namesSomething = [](const auto& table) {
        return std::any_of(table.begin(), table.end(),
                           [](const auto& state) { return state->mayStopReading() || state->awaitsRequest(); });
    };
    const bool wanted = !carriesData || namesSomething(channels_) || namesSomething(newChannels_);
    if (engineDetail_ == wanted) return;
    engineDetail_ = wanted;
    libssh().ssh_set_log_level(engineDetail_ ? SSH_LOG_PACKET : SSH_LOG_WARNING);
}

void SSHConnection::adoptNewChannels() {
    for (auto& channel : newChannels_) channels_.push_back(std::move(channel));
    newChannels_.clear();
}

// Hands finished channels back to libssh. A channel whose client left while
// its child still runs keeps the child watched until it is reaped.
void SSHConnection::retireChannels() {
    auto retire = [this](std::unique_ptr<SessionChannel>& state) {
        if (!state->done()) return false;
        libssh().ssh_remove_channel_callbacks(state->channel, &state->callbacks);
        libssh().ssh_channel_free(state->channel);
        if (state->exec && !state->exec->finished()) orphans_.push_back(std::move(state->exec));
        return true;
    };
    channels_.erase(std::remove_if(channels_.begin(), channels_.end(), retire), channels_.end());
    orphans_.erase(std::remove_if(orphans_.begin(), orphans_.end(), [](auto& exec) { return exec->finished(); }),
                   orphans_.end());
}

int SSHConnection::pollTimeout() const {
    std::optional<ProcessExecContext::TimePoint> earliest;
    const BlockingClock* clock = nullptr;
    for (const auto& channel : channels_) {
        if (!channel->exec) continue;
        if (auto at = channel->exec->wakeAt(); at && (!earliest || *at < *earliest)) {
            earliest = at;
            clock = &channel->exec->clock();
        }
    }
    if (!earliest) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - clock->now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
}

void SSHConnection::countAuthFailure() {
    if (++authFailures_ < kMaxAuthTries) return;
    if (!disconnectRequested_) {
        logClientLine("too many failures",
                      "SSH auth too many failures (" + std::to_string(authFailures_) + "), closing connection", "auth");
    }
    disconnectRequested_ = true;
}

void SSHConnection::shutdownEverything() {
    // Forwarded connections and this connection's listeners end with it.
    forwarding_.reset();
    adoptNewChannels();
    for (auto& state : channels_) {
        // A shell whose connection ends is parked, not ended.
        if (state->shell) state->shell->channelGone();
        if (state->exec) {
            state->exec->terminate();
            if (!state->exec->finished()) orphans_.push_back(std::move(state->exec));
        }
        libssh().ssh_remove_channel_callbacks(state->channel, &state->callbacks);
    }
    channels_.clear();
    // Children still running are collected in the background when their
    // contexts go away.
    orphans_.clear();
    if (event_ != nullptr) {
        libssh().ssh_event_remove_session(event_, session_);
        libssh().ssh_event_free(event_);
        event_ = nullptr;
    }
    {
        // From here on the descriptor may be closed and its number reused.
        std::lock_guard lock(socketLock_);
        socketClosed_ = true;
    }
    if (libssh().ssh_is_connected(session_)) libssh().ssh_disconnect(session_);
}

}  // namespace velto
