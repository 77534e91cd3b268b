// Finding the gateway: SSDP by multicast, SSDP straight to the default
// router, HTTP probes of well-known description paths, then the first
// description that names a WAN connection service.
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/reach/UPnPHTTP.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{1500};
constexpr std::chrono::seconds kDescriptionTimeout{5};
// Any device on the LAN may answer a search, each answer with a new
// location, and every location costs a fetch of up to 5 s: past this many
// the rest are not worth the wait.
constexpr std::size_t kMaxLocations = 32;
constexpr std::size_t kDatagramBuffer = 8192;

// Appends what is not in the list yet, up to the cap; answers how many of
// the given locations are in the list now.
void appendNew(std::vector<std::string>& list, const std::vector<std::string>& found) {
    for (const auto& location : found) {
        if (list.size() >= kMaxLocations) return;
        if (std::find(list.begin(), list.end(), location) == list.end()) list.push_back(location);
    }
}

bool mentionsGateway(const std::string& body) {
    auto contains = [&body](std::string_view word) {
        return std::search(body.begin(), body.end(), word.begin(), word.end(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               }) != body.end();
    };
    return contains("InternetGatewayDevice") || contains("WANIPConnection") || contains("WANPPPConnection");
}

// The socket of one search, closed however the search ends.
class SearchSocket {
public:
    SearchSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~SearchSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SearchSocket(const SearchSocket&) = delete;
    SearchSocket& operator=(const SearchSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

UPnPPortMapper::Gateway UPnPPortMapper::discoverGateway() {
    const auto local = lanAddress();
    const auto gateway = options_.defaultGateway();
    logUPnP("UPnP discover local=" + local.value_or("?") + " gateway=" + gateway.value_or("?"));

    std::vector<std::string> locations;
    appendNew(locations, ssdpSearch(options_.multicastTimeout, local, std::nullopt));
    logUPnP("UPnP SSDP multicast locations=" + std::to_string(locations.size()));
    if (locations.empty() && gateway) {
        const auto found = ssdpSearch(options_.unicastTimeout, local, gateway);
        logUPnP("UPnP SSDP unicast\u2192" + *gateway + " locations=" + std::to_string(found.size()));
        appendNew(locations, found);
    }
    if (locations.empty() && gateway) {
        const auto found = httpProbe(*gateway);
        logUPnP("UPnP HTTP probe locations=" + std::to_string(found.size()));
        appendNew(locations, found);
    }
    if (locations.empty() && local) appendNew(locations, probeCandidates(*local, gateway));
    if (locations.empty()) throw MapperError::noGateway();

    std::string lastFailure;
    for (const auto& location : locations) {
        try {
            Gateway found = fetchGateway(location);
            logUPnP("UPnP gateway " + location + " control=" + found.controlURL);
            return found;
        } catch (const std::exception& error) {
            lastFailure = error.what();
            logUPnP("UPnP skip description " + location + ": " + lastFailure);
        }
    }
    throw MapperError::badResponse(lastFailure);
}

std::vector<std::string> UPnPPortMapper::probeCandidates(const std::string& localAddress,
                                                         const std::optional<std::string>& gatewayAddress) const {
    const auto hosts = candidateHosts(localAddress, gatewayAddress);
    if (!hosts) return {};
    for (const auto& host : *hosts) {
        auto found = httpProbe(host);
        if (!found.empty()) return found;
    }
    return {};
}

std::optional<std::string> UPnPPortMapper::defaultGateway() {
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    // The table is a few lines per route; a megabyte is far beyond any real one.
    std::string table(1 << 20, '\0');
    file.read(table.data(), static_cast<std::streamsize>(table.size()));
    table.resize(static_cast<std::size_t>(file.gcount()));
    return parseRouteTable(table);
}

std::vector<std::string> UPnPPortMapper::ssdpSearch(double timeout, const std::optional<std::string>& localIP,
                                                    const std::optional<std::string>& unicastTarget) const {
    SearchSocket socket;
    if (socket.fd() < 0) throw MapperError::badResponse("socket failed");
    const int fd = socket.fd();
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const timeval receiveTimeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    in_addr interface{};
    if (localIP && ::inet_aton(localIP->c_str(), &interface) != 0) {
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    }
    const unsigned char ttl = 2;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

    const std::string target = unicastTarget.value_or(options_.multicastGroup);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<std::uint16_t>(options_.ssdpPort));
    destination.sin_addr.s_addr = ::inet_addr(target.c_str());
    const std::string hostValue = target + ":" + std::to_string(options_.ssdpPort);
    auto sendBurst = [&] {
        for (const auto& searchTarget : searchTargets()) {
            const std::string message = mSearchMessage(hostValue, searchTarget);
            (void)::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                           sizeof destination);
        }
    };

    sendBurst();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    const auto resendAt = start + span / 2;
    const auto deadline = start + span;
    bool resent = false;
    std::vector<std::string> locations;
    std::array<char, kDatagramBuffer> buffer{};
    while (Clock::now() < deadline) {
        if (!resent && Clock::now() >= resendAt) {
            sendBurst();
            resent = true;
        }
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 1 || locations.size() >= kMaxLocations) continue;
        const std::string_view datagram(buffer.data(), static_cast<std::size_t>(received));
        if (!isValidUTF8(datagram)) continue;
        if (auto location = parseLocation(datagram)) appendNew(locations, {*location});
    }
    return locations;
}

std::vector<std::string> UPnPPortMapper::httpProbe(const std::string& host) const {
    std::vector<std::string> urls;
    for (const auto& path : probePaths()) {
        for (int port : options_.probePorts) {
            if (auto url = HTTPURL::parse("http://" + host + ":" + std::to_string(port) + path)) {
                urls.push_back(url->text);
            }
        }
    }
    std::vector<std::string> found;
    for (const auto& [url, response] : UPnPHTTP::getAll(urls, kProbeTimeout)) {
        if (response.status < 200 || response.status > 299) continue;
        if (!isValidUTF8(response.body) || !mentionsGateway(response.body)) continue;
        if (std::find(found.begin(), found.end(), url) == found.end()) found.push_back(url);
    }
    return found;
}

UPnPPortMapper::Gateway UPnPPortMapper::fetchGateway(const std::string& location) const {
    const auto url = HTTPURL::parse(location);
    if (!url || url->scheme != "http") throw MapperError::badResponse("Description URL is not http");
    HTTPRequest request;
    request.url = url->text;
    const HTTPResponse response = UPnPHTTP::send(std::move(request), kDescriptionTimeout);
    const std::string_view body = isValidUTF8(response.body) ? std::string_view(response.body) : std::string_view();
    return gatewayFromDescription(body, *url);
}

}  // namespace velto
