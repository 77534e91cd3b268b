#include "platform/X11SetupRefusal.hpp"

#include <X11/Xauth.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

// A server that stopped answering must not hold the capture thread for long.
constexpr int kAnswerSeconds = 2;
// Refusal texts are short; a longer one is cut rather than read whole.
constexpr std::size_t kReasonLimit = 1024;
constexpr std::uint8_t kSetupFailed = 0;
constexpr std::uint8_t kSetupAuthenticate = 2;
constexpr const char kCookieName[] = "MIT-MAGIC-COOKIE-1";

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct AuthFree {
    void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};

bool connectLocal(int fd, int number, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                               (abstract ? 0 : 1));
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

int openLocal(int number) {
    for (const bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connectLocal(fd, number, abstract)) return fd;
        ::close(fd);
    }
    return -1;
}

void padTo4(std::vector<std::uint8_t>& bytes) {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
}

void appendShort(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The set-up request, little-endian, with the cookie Xlib would send.
std::vector<std::uint8_t> setupRequest(int number) {
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string numberText = std::to_string(number);
    char* names[] = {const_cast<char*>(kCookieName)};
    int nameLengths[] = {static_cast<int>(std::strlen(kCookieName))};
    std::unique_ptr<Xauth, AuthFree> auth(XauGetBestAuthByAddr(
        FamilyLocal, static_cast<unsigned short>(std::strlen(host)), host,
        static_cast<unsigned short>(numberText.size()), numberText.c_str(), 1, names, nameLengths));
    std::vector<std::uint8_t> request{'l', 0};
    appendShort(request, 11);
    appendShort(request, 0);
    appendShort(request, auth ? auth->name_length : 0);
    appendShort(request, auth ? auth->data_length : 0);
    appendShort(request, 0);
    if (auth) {
        request.insert(request.end(), auth->name, auth->name + auth->name_length);
        padTo4(request);
        request.insert(request.end(), auth->data, auth->data + auth->data_length);
        padTo4(request);
    }
    return request;
}

bool readExactly(int fd, std::uint8_t* into, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::recv(fd, into, count, 0);
        if (got <= 0) return false;
        into += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// One line of printable text: the server's words end up in log lines.
std::string printable(const std::vector<std::uint8_t>& raw) {
    std::string text = repairedUTF8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    const auto last = text.find_last_not_of(' ');
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::optional<std::string> askServer(int fd, int number) {
    const timeval limit{kAnswerSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::vector<std::uint8_t> request = setupRequest(number);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 8> head{};
    if (!readExactly(fd, head.data(), head.size())) return std::nullopt;
    const std::size_t additional = (static_cast<std::size_t>(head[6]) | static_cast<std::size_t>(head[7]) << 8) * 4;
    std::size_t reasonLength = 0;
    if (head[0] == kSetupFailed) reasonLength = head[1];
    else if (head[0] == kSetupAuthenticate) reasonLength = additional;
    else return std::nullopt;
    std::vector<std::uint8_t> reason(std::min(reasonLength, kReasonLimit));
    if (!readExactly(fd, reason.data(), reason.size())) return std::nullopt;
    return printable(reason);
}

}  // namespace

std::optional<std::string> x11SetupRefusal(const std::string& displayName) {
    char* host = nullptr;
    int number = 0;
    if (displayName.empty() || !xcb_parse_display(displayName.c_str(), &host, &number, nullptr)) return std::nullopt;
    const std::string hostName = host ? host : "";
    std::free(host);
    if (!hostName.empty() && hostName != "unix") return std::nullopt;
    Descriptor socket{openLocal(number)};
    if (socket.fd < 0) return std::nullopt;
    return askServer(socket.fd, number);
}

}  // namespace velto
