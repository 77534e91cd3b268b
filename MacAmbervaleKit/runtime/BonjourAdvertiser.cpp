#include "MacAmbervaleKit/runtime/BonjourAdvertiser.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/AvahiServicePublisher.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"

namespace velto {
namespace {

// The log names what this computer does: mDNS announcements through Avahi.
constexpr const char* kBonjourLogCategory = "mdns";

[[noreturn]] void throwListenerError(const char* what) {
    throw Error("Bonjour", errno, std::string(what) + ": " + std::strerror(errno));
}

// A listening TCP socket on every interface, IPv6 and IPv4 when the host has
// IPv6, else IPv4 only; close-on-exec so that no child inherits it.
int openAnyPortSocket() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throwListenerError("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        throwListenerError("bind");
    }
    return fd;
}

std::uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

// Carries the registration's port. It serves nothing: every connection is
// closed as soon as it is accepted.
class BonjourAdvertiser::ClosingListener {
public:
    ClosingListener() {
        fd_ = openAnyPortSocket();
        if (::listen(fd_, 16) != 0) {
            int error = errno;
            ::close(fd_);
            errno = error;
            throwListenerError("listen");
        }
        port_ = localPort(fd_);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            int error = errno;
            ::close(fd_);
            errno = error;
            throwListenerError("eventfd");
        }
        thread_ = std::thread([this] { run(); });
    }

    ~ClosingListener() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(wake_);
    }

    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            for (;;) {
                int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) break;
                ::close(connection);
            }
        }
    }

    int fd_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

BonjourAdvertiser::BonjourAdvertiser()
    : BonjourAdvertiser(std::make_shared<AvahiServicePublisher>()) {}

BonjourAdvertiser::BonjourAdvertiser(std::shared_ptr<IServicePublisher> publisher)
    : publisher_(std::move(publisher)), advertising_(std::make_shared<std::atomic<bool>>(false)) {}

BonjourAdvertiser::~BonjourAdvertiser() { stop(); }

void BonjourAdvertiser::start(const std::string& name, int sshPort, int agentPort, int mediaPort,
                                       const std::map<std::string, std::string>& extraTXT) {
    stop();
    const std::string address = AmbervaleAddressCatalog::primaryHost(false).value_or("127.0.0.1");
    auto txt = txtRecord(sshPort, agentPort, mediaPort, extraTXT, systemHostName(), address);
    auto listener = std::make_unique<ClosingListener>();

    ServiceRegistration registration{name, AmbervaleBonjour::serviceType, std::nullopt, listener->port(),
                                     {txt.begin(), txt.end()}};
    std::weak_ptr<std::atomic<bool>> flag = advertising_;
    auto handler = [flag, name, address](const ServicePublicationEvent& event) {
        bool ready = event.state == ServicePublicationEvent::State::registered;
        if (auto alive = flag.lock()) alive->store(ready);
        AmbervaleFileLogger::logLine(ready ? "mDNS through Avahi ready name=" + name + " ip=" + address
                                           : "mDNS through Avahi failed: " + event.message,
                                     kBonjourLogCategory);
    };
    try {
        publication_ = publisher_->publish(registration, handler);
    } catch (const ServicePublisherUnavailable& unavailable) {
        AmbervaleFileLogger::logLine(std::string("mDNS through Avahi unavailable: ") + unavailable.what(), kBonjourLogCategory);
        return;
    }
    listener_ = std::move(listener);
}

void BonjourAdvertiser::stop() {
    publication_.reset();
    listener_.reset();
    advertising_->store(false);
}

bool BonjourAdvertiser::isAdvertising() const { return advertising_->load(); }

std::map<std::string, std::string> BonjourAdvertiser::txtRecord(
    int sshPort, int agentPort, int mediaPort, const std::map<std::string, std::string>& extraTXT,
    const std::string& hostName, const std::optional<std::string>& primaryIPv4) {
    std::string host = hostName.empty() ? "localhost" : hostName;
    for (char& c : host) {
        if (c == ' ') c = '-';
    }
    std::map<std::string, std::string> txt{
        {"sshPort", std::to_string(sshPort)},
        {"agentPort", std::to_string(agentPort)},
        {"mediaPort", std::to_string(mediaPort)},
        {"user", AmbervaleBonjour::sshUser},
        {"host", host + ".local"},
        {"ip", primaryIPv4.value_or("127.0.0.1")},
    };
    for (const auto& [key, value] : extraTXT) {
        if (!value.empty()) txt[key] = value;
    }
    return txt;
}

std::string BonjourAdvertiser::systemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace velto
