#include "protocol/http/HTTPEasyTransfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/http/CurlLibrary.hpp"
#include "protocol/http/HTTPKeptSockets.hpp"
#include "protocol/http/HTTPURL.hpp"

namespace velto {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool hasHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return true;
    }
    return false;
}

bool holdsLineBreak(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view trimmedHeaderPart(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

HTTPEasyTransfer::HTTPEasyTransfer(CURL* easy, CURLSH* share, const std::string& caFile, const HTTPRequest& request,
                                   const HTTPClient::BodySink* sink)
    : easy_(easy), request_(request), sink_(sink) {
    setHeaders();
    CURL* e = easy_;
    curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(e, CURLOPT_SHARE, share);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl().easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Every connection socket is opened and closed where the event loops'
    // kept registrations can follow.
    curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &HTTPKeptSockets::onOpened);
    curl().easy_setopt(e, CURLOPT_SOCKOPTDATA, &HTTPKeptSockets::shared());
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HTTPKeptSockets::onClose);
    curl().easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &HTTPKeptSockets::shared());
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(request.connectTimeout.count())));
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText_);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HTTPEasyTransfer::onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HTTPEasyTransfer::onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HTTPEasyTransfer::onProgress);
    curl().easy_setopt(e, CURLOPT_XFERINFODATA, this);
    if (request.replyLimit) {
        // Refuses a declared length over the cap before any byte is read.
        curl().easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.replyLimit));
    }
    setMethod();
    if (request.otherComputersOnly) keepToOtherComputers();
}

// Each connection is judged as the kernel will route it, with its protocol,
// ports, mark and owner: a new socket before it connects, after the name
// was resolved, so a name that resolves elsewhere when checked and here
// when used gains nothing; and every connection again before a request
// goes out on it, with both of its real ends, since a kept-alive connection
// another transfer opened is reused without a new socket.
void HTTPEasyTransfer::keepToOtherComputers() {
    curl().easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &HTTPEasyTransfer::onOpenSocket);
    curl().easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    curl().easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HTTPEasyTransfer::onConnected);
    curl().easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

namespace {

// Binds a new socket to a source port of the kernel's choosing, so that the
// check before it connects asks with the port its packets will carry (a
// rule may choose by it); the source address is still chosen as it
// connects. Answers why it could not.
std::optional<std::string> bindSourcePort(int socket, int family) {
    sockaddr_storage any{};
    any.ss_family = static_cast<sa_family_t>(family);
    const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&any), length) == 0) return std::nullopt;
    return std::string("source port: ") + std::strerror(errno);
}

std::string numericAddressOf(const curl_sockaddr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = address.family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr);
    ::inet_ntop(address.family, bytes, text, sizeof text);
    return text[0] ? text : "a local address";
}

// One end of a connection as libcurl names it: numeric text and a port.
std::optional<sockaddr_storage> connectionEnd(const char* text, int port) {
    if (!text || port < 0 || port > 0xffff) return std::nullopt;
    sockaddr_storage end{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(end);
    if (::inet_pton(AF_INET, text, &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
        return end;
    }
    end = {};
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(end);
    if (::inet_pton(AF_INET6, text, &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
        return end;
    }
    return std::nullopt;
}

// The connection libcurl is about to send on, judged by its socket.
ThisComputerAddress::Verdict connectionVerdict(const char* peer, const char* local, int peerPort, int localPort) {
    using Verdict = ThisComputerAddress::Verdict;
    const auto peerEnd = connectionEnd(peer, peerPort);
    const auto localEnd = connectionEnd(local, localPort);
    if (!peerEnd || !localEnd) return {Verdict::Kind::undecided, "the connection's ends are not numeric addresses"};
    const curl_socket_t socket = HTTPKeptSockets::shared().connectionBetween(*localEnd, *peerEnd);
    if (socket == CURL_SOCKET_BAD) return {Verdict::Kind::undecided, "the connection's socket is not known"};
    // libcurl holds the connection for this transfer alone: its socket
    // stays open while it is judged.
    return ThisComputerAddress::checkSocket(socket);
}

}  // namespace

curl_socket_t HTTPEasyTransfer::onOpenSocket(void* context, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<HTTPEasyTransfer*>(context);
    const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    ThisComputerAddress::Verdict verdict;
    if (auto failure = bindSourcePort(socket, address->family)) {
        verdict = {ThisComputerAddress::Verdict::Kind::undecided, std::move(*failure)};
    } else {
        verdict = ThisComputerAddress::checkSocket(socket, &address->addr);
    }
    if (!verdict.refused()) return socket;
    ::close(socket);
    transfer.refused_ = {numericAddressOf(*address), std::move(verdict)};
    return CURL_SOCKET_BAD;
}

int HTTPEasyTransfer::onConnected(void* context, char* peer, char* local, int peerPort, int localPort) {
    auto& transfer = *static_cast<HTTPEasyTransfer*>(context);
    auto verdict = connectionVerdict(peer, local, peerPort, localPort);
    if (!verdict.refused()) return CURL_PREREQFUNC_OK;
    transfer.refused_ = {peer && *peer ? peer : "an unknown address", std::move(verdict)};
    return CURL_PREREQFUNC_ABORT;
}

void HTTPEasyTransfer::appendHeader(const std::string& line) {
    curl_slist* grown = curl().slist_append(headers_.get(), line.c_str());
    if (!grown) throw HTTPError(HTTPError::Kind::transport, "The HTTP client ran out of memory.");
    headers_.release();
    headers_.reset(grown);
}

// Our own header list is the whole of what goes out: libcurl's
// "Expect: 100-continue", its "Accept: */*" and its form Content-Type are
// withdrawn unless the caller set those headers itself.
void HTTPEasyTransfer::setHeaders() {
    // One buffer for every line: libcurl copies each as it takes it.
    std::string line;
    for (const auto& [name, value] : request_.headers) {
        // A line break inside a header would start a header (or a request)
        // of the sender's choosing.
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            throw HTTPError(HTTPError::Kind::transport, "A request header holds a line break.");
        }
        line.assign(name).append(": ").append(value);
        appendHeader(line);
    }
    appendHeader("Expect:");
    if (!hasHeader(request_.headers, "Accept")) appendHeader("Accept:");
    if (!hasHeader(request_.headers, "Content-Type")) appendHeader("Content-Type:");
}

void HTTPEasyTransfer::setMethod() {
    if (request_.method == "GET" && !request_.body) {
        curl().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request_.method != "POST") curl().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    if (request_.body || request_.method == "POST") {
        // libcurl reads the body from the request itself, which outlives the transfer.
        const char* body = request_.body ? request_.body->c_str() : "";
        const std::size_t length = request_.body ? request_.body->size() : 0;
        curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, body);
    }
}

std::chrono::steady_clock::duration HTTPEasyTransfer::idleLeft() const {
    return request_.idleTimeout - (std::chrono::steady_clock::now() - lastActivity_);
}

HTTPResponse HTTPEasyTransfer::outcome(CURLcode result) {
    if (cancelled_) throw HTTPError(HTTPError::Kind::cancelled, "Cancelled");
    if (refused_ && result != CURLE_OK) {
        const auto url = HTTPURL::parse(request_.url);
        throw HTTPError(HTTPError::Kind::transport,
                        ThisComputerAddress::refusal(url ? url->host : std::string("the server"), refused_->address,
                                                     refused_->verdict));
    }
    if (tooLarge_ || result == CURLE_FILESIZE_EXCEEDED) {
        throw HTTPError(HTTPError::Kind::replyTooLarge, "The reply is longer than allowed.");
    }
    if (idleExpired_) throw HTTPError(HTTPError::Kind::transport, "The request timed out.");
    if (stoppedBySink_) throw HTTPError(HTTPError::Kind::transport, "The transfer was cancelled.");
    if (result != CURLE_OK) {
        throw HTTPError(HTTPError::Kind::transport, errorText_[0] ? errorText_ : curl().easy_strerror(result));
    }
    long status = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = status;
    char* location = nullptr;
    if (curl().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        response_.redirectURL = location;
    }
    return std::move(response_);
}

std::size_t HTTPEasyTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<HTTPEasyTransfer*>(context);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an informational reply) starts a new head.
        transfer.response_.headers.clear();
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        }
        transfer.response_.status = status;
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.response_.headers.emplace_back(std::string(trimmedHeaderPart(line.substr(0, colon))),
                                                std::string(trimmedHeaderPart(line.substr(colon + 1))));
    }
    return size * count;
}

std::size_t HTTPEasyTransfer::onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<HTTPEasyTransfer*>(context);
    const std::size_t length = size * count;
    transfer.received_ += length;
    if (transfer.request_.replyLimit && transfer.received_ > *transfer.request_.replyLimit) {
        transfer.tooLarge_ = true;
        return 0;
    }
    if (transfer.sink_) {
        if (!(*transfer.sink_)(transfer.response_, std::string_view(data, length))) {
            transfer.stoppedBySink_ = true;
            return 0;
        }
    } else {
        transfer.response_.body.append(data, length);
    }
    return length;
}

// The idle time-out: any byte moving either way restarts it. libcurl calls
// this whenever the transfer is driven; whoever drives it also makes sure
// that happens, or looks at idleLeft itself, while nothing moves.
int HTTPEasyTransfer::onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& transfer = *static_cast<HTTPEasyTransfer*>(context);
    if (transfer.request_.stop.stop_requested()) {
        transfer.cancelled_ = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (down != transfer.lastDown_ || up != transfer.lastUp_) {
        transfer.lastDown_ = down;
        transfer.lastUp_ = up;
        transfer.lastActivity_ = now;
        return 0;
    }
    if (now - transfer.lastActivity_ >= transfer.request_.idleTimeout) {
        transfer.idleExpired_ = true;
        return 1;
    }
    return 0;
}

}  // namespace velto
