#include "proxy-helper/ProxyHelperServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"

namespace velto {
namespace {

constexpr int kReadDeadlineMs = 10'000;

// Reads exactly size bytes before the deadline.
bool readFully(int fd, std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void writeFully(int fd, const Bytes& bytes, int flags = 0) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | flags);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void respond(int fd, bool ok, const std::string& detail, int flags = 0) {
    ProxyHelperReply reply{ok, detail, {}, {}, {}, {}, {}};
    writeFully(fd, AmbervaleFraming::encode(ProxyHelperWire::Response{ok, reply.encode()}), flags);
}

// Counts connections in service; accept waits while all slots are taken.
class Slots {
public:
    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return busy_ < ProxyHelperServer::maxConnections; });
        ++busy_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int busy_ = 0;
};

}  // namespace

ProxyHelperServer::ProxyHelperServer(int listenFd, ProxyHelperService& service, const ProxyHelperAllowList& allowList,
                                     ProxyHelperLog& log, ProxyHelperRefusals::Now now)
    : listenFd_(listenFd), service_(service), allowList_(allowList), log_(log), refusals_(log, std::move(now)) {}

void ProxyHelperServer::run() {
    static Slots slots;
    for (;;) {
        slots.acquire();
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            slots.release();
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            log_.line(std::string("accept falhou: ") + std::strerror(errno));
            std::exit(1);
        }
        // A refusal is answered here, at once: a flood of refused peers
        // costs no thread and takes no slot from an approved one.
        if (!admit(fd)) {
            slots.release();
            continue;
        }
        std::thread([this, fd] {
            serveAdmitted(fd);
            slots.release();
        }).detach();
    }
}

bool ProxyHelperServer::admit(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        ::close(fd);
        return false;
    }
    if (!allowList_.allows(peer.uid)) {
        const std::string detail = "peer não autorizado (uid=" + std::to_string(peer.uid) + ")";
        refusals_.refused(peer.uid, detail);
        // The answer is small enough for an empty socket buffer; one that
        // does not fit is not waited for.
        respond(fd, false, detail, MSG_DONTWAIT);
        ::close(fd);
        return false;
    }
    refusals_.flush();
    log_.line("conexao aceita pid=" + std::to_string(peer.pid));
    return true;
}

void ProxyHelperServer::serve(int fd) {
    if (admit(fd)) serveAdmitted(fd);
}

void ProxyHelperServer::serveAdmitted(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadDeadlineMs);
    Bytes header(AmbervaleFraming::kHeaderSize);
    std::optional<ProxyHelperWire::Request> request;
    if (readFully(fd, header.data(), header.size(), deadline)) {
        const auto announced = AmbervaleFraming::announcedLength(header).value_or(0);
        if (announced <= VeltoProxyHelperConstants::maxRequestBytes) {
            Bytes payload(announced);
            if (readFully(fd, payload.data(), payload.size(), deadline)) {
                try {
                    request = ProxyHelperWire::Request::fromJSON(
                        Json::parse(std::string(payload.begin(), payload.end())));
                } catch (const std::exception&) {
                }
            }
        }
    }
    if (!request) {
        respond(fd, false, "pedido inválido");
        ::close(fd);
        return;
    }
    writeFully(fd, AmbervaleFraming::encode(service_.handle(*request)));
    ::close(fd);
    service_.afterReply(*request);
}

int ProxyHelperServer::listenAt(const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error(folder.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error(folder.string() + " is not a folder only this user can write");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 64) != 0)
        throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    return fd;
}

std::optional<int> ProxyHelperServer::socketFromSystemd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::string(fds) != "1" || std::string(pid) != std::to_string(::getpid())) return std::nullopt;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int kFirst = 3;  // SD_LISTEN_FDS_START
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    return kFirst;
}

}  // namespace velto
