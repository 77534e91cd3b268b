#include "platform/SingleInstanceURLForwarder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

Error forwarderError(int errnoValue, const std::string& what) {
    return Error("SingleInstanceURLForwarder", errnoValue, what + ": " + std::strerror(errnoValue));
}

// A socket's address. A path longer than an address holds (a runtime folder
// deep below a build tree, say) is reached through its folder, held open
// for as long as the address is used: /proc/self/fd/<n>/<name> is the same
// file for bind and connect.
class SocketAddress {
public:
    explicit SocketAddress(const std::filesystem::path& path) {
        std::string text = path.native();
        if (text.size() >= sizeof(address_.sun_path)) {
            folder_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder_ < 0) return;
            text = "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().native();
            if (text.size() >= sizeof(address_.sun_path)) return;
        }
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, text.c_str(), text.size());
        valid_ = true;
    }
    ~SocketAddress() {
        if (folder_ >= 0) ::close(folder_);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof(address_); }

private:
    sockaddr_un address_{};
    int folder_ = -1;
    bool valid_ = false;
};

std::optional<uid_t> peerUID(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

// Waits for `events` on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Reads until the peer closes its side, at most `limit` + 1 bytes, so a
// longer text is seen as too long without reading it all.
std::optional<std::string> readAll(int fd, std::size_t limit, Deadline deadline) {
    std::string text;
    char buffer[4096];
    while (text.size() <= limit) {
        if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(got, limit + 1 - text.size())));
    }
    return text;
}

bool sendAll(int fd, const std::string& text, Deadline deadline) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        const ssize_t wrote = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The folder must be this user's own directory, reachable by no one else:
// anything else (a symbolic link, someone else's folder) is refused, never
// repaired, since another user may have placed it.
void prepareFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw forwarderError(errno, "cannot make " + folder.string());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) throw forwarderError(errno, "cannot read " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw Error("SingleInstanceURLForwarder", EPERM, folder.string() + " is not a folder of this user's");
    }
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw forwarderError(errno, "cannot protect " + folder.string());
    }
}

}  // namespace

std::optional<std::filesystem::path> SingleInstanceURLForwarder::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    return std::filesystem::path(runtime) / "VeltoMacAmbervale";
}

SingleInstanceURLForwarder::Delivery SingleInstanceURLForwarder::forward(const std::filesystem::path& folder,
                                                                         const std::string& url,
                                                                         std::chrono::milliseconds timeout) {
    const SocketAddress address(folder / socketName);
    if (!address.valid()) return Delivery::noRunningHost;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Delivery::noRunningHost;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, address.get(), address.size()) != 0) {
        return Delivery::noRunningHost;
    }
    // The listener must be this user's too: a URL may carry a sign-in code.
    const auto owner = peerUID(fd);
    if (!owner || *owner != ::geteuid()) return Delivery::refused;
    const Deadline deadline = std::chrono::steady_clock::now() + timeout;
    if (url.size() > maxURLBytes || !sendAll(fd, url, deadline)) return Delivery::refused;
    ::shutdown(fd, SHUT_WR);
    const auto answer = readAll(fd, 16, deadline);
    return answer == std::optional<std::string>("ok\n") ? Delivery::delivered : Delivery::refused;
}

std::unique_ptr<SingleInstanceURLForwarder> SingleInstanceURLForwarder::listen(const std::filesystem::path& folder,
                                                                               Handler handler, LogSink log) {
    prepareFolder(folder);
    const std::filesystem::path socketPath = folder / socketName;
    const SocketAddress address(socketPath);
    if (!address.valid()) throw forwarderError(ENAMETOOLONG, "cannot reach " + socketPath.string());
    // The lock, held for the listener's life, decides which host runs; the
    // socket of a host that ended without cleaning up is then simply replaced.
    const int lockFD = ::open((folder / "url.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFD < 0) throw forwarderError(errno, "cannot open the lock in " + folder.string());
    if (::flock(lockFD, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFD);
        if (error == EWOULDBLOCK) return nullptr;
        throw forwarderError(error, "cannot lock " + folder.string());
    }
    ::unlink(socketPath.c_str());
    const int listenFD = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFD < 0 || ::bind(listenFD, address.get(), address.size()) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFD, 8) != 0) {
        const int error = errno;
        if (listenFD >= 0) ::close(listenFD);
        ::close(lockFD);
        throw forwarderError(error, "cannot listen on " + socketPath.string());
    }
    return std::unique_ptr<SingleInstanceURLForwarder>(
        new SingleInstanceURLForwarder(socketPath, lockFD, listenFD, std::move(handler), std::move(log)));
}

SingleInstanceURLForwarder::SingleInstanceURLForwarder(std::filesystem::path socketPath, int lockFD, int listenFD,
                                                       Handler handler, LogSink log)
    : socketPath_(std::move(socketPath)),
      lockFD_(lockFD),
      listenFD_(listenFD),
      wakeFD_(::eventfd(0, EFD_CLOEXEC)),
      handler_(std::move(handler)),
      log_(std::move(log)) {
    thread_ = std::thread([this] { serve(); });
}

SingleInstanceURLForwarder::~SingleInstanceURLForwarder() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(wakeFD_, &one, sizeof(one));
    thread_.join();
    // The socket goes before the lock, so a host starting now finds neither.
    ::unlink(socketPath_.c_str());
    ::close(listenFD_);
    ::close(wakeFD_);
    ::close(lockFD_);
}

void SingleInstanceURLForwarder::serve() {
    for (;;) {
        pollfd entries[2] = {{listenFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log("URL forwarder stopped: " + std::string(std::strerror(errno)));
            return;
        }
        if (entries[1].revents) return;
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        serveConnection(fd);
        ::close(fd);
    }
}

void SingleInstanceURLForwarder::serveConnection(int fd) {
    const auto peer = peerUID(fd);
    if (!peer || *peer != ::geteuid()) {
        log("URL forwarder refused a connection from uid " + (peer ? std::to_string(*peer) : std::string("unknown")));
        return;
    }
    const Deadline deadline = std::chrono::steady_clock::now() + connectionTimeout;
    const auto url = readAll(fd, maxURLBytes, deadline);
    if (!url || url->empty() || url->size() > maxURLBytes || url->find('\0') != std::string::npos) {
        log("URL forwarder refused a URL: " + std::string(!url ? "not sent in time" : url->empty() ? "empty" : url->size() > maxURLBytes ? "longer than 8 KiB" : "holds a NUL byte"));
        sendAll(fd, "refused\n", deadline);
        return;
    }
    sendAll(fd, "ok\n", deadline);
    if (handler_) handler_(*url);
}

void SingleInstanceURLForwarder::log(const std::string& message) const {
    if (log_) log_(message, "app");
}

}  // namespace velto
