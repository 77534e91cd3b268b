#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include "MacAmbervaleKit/reach/AmbervaleAddressClassifier.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// Loopback and link-local hosts cannot be dialled from another machine.
bool isDiallableIPv4(const std::string& host) {
    return AmbervaleAddressCatalog::ipv4Octets(host) && !AmbervaleAddressClassifier::isLoopback(host) &&
           !AmbervaleAddressClassifier::isLinkLocalIPv4(host);
}

std::optional<AmbervalePathKind> classify(const AmbervaleInterfaceAddress& address) {
    if (address.family != AmbervaleInterfaceAddress::Family::ipv4) return std::nullopt;
    if (!address.isUp || address.isLoopback || AmbervaleAddressClassifier::isIgnoredInterface(address.name)) {
        return std::nullopt;
    }
    return AmbervaleAddressClassifier::classifyIPv4(address.address, address.name);
}

bool comesBefore(const AmbervaleDirectAddress& a, const AmbervaleDirectAddress& b) {
    if (a.kind != b.kind) return priority(a.kind) < priority(b.kind);
    bool aEn = a.interface.starts_with("en");
    bool bEn = b.interface.starts_with("en");
    if (aEn != bEn) return aEn;
    if (a.interface != b.interface) return a.interface < b.interface;
    return a.host < b.host;
}

std::optional<AmbervaleInterfaceAddress> interfaceAddress(const ifaddrs& entry, bool includeIPv6) {
    if (!entry.ifa_addr) return std::nullopt;
    int family = entry.ifa_addr->sa_family;
    socklen_t length;
    if (family == AF_INET) {
        length = sizeof(sockaddr_in);
    } else if (family == AF_INET6 && includeIPv6) {
        length = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;
    }
    char host[1025];
    if (::getnameinfo(entry.ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    std::string text(host);
    text = text.substr(0, text.find('%'));
    return AmbervaleInterfaceAddress{
        entry.ifa_name ? entry.ifa_name : "", std::move(text),
        family == AF_INET ? AmbervaleInterfaceAddress::Family::ipv4 : AmbervaleInterfaceAddress::Family::ipv6,
        (entry.ifa_flags & IFF_UP) != 0, (entry.ifa_flags & IFF_LOOPBACK) != 0};
}

}  // namespace

std::vector<AmbervaleInterfaceAddress> AmbervaleAddressCatalog::interfaceAddresses(bool includeIPv6) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<AmbervaleInterfaceAddress> out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (auto address = interfaceAddress(*entry, includeIPv6)) out.push_back(std::move(*address));
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<AmbervaleInterfaceAddress> AmbervaleAddressCatalog::reachableThrough(
    const std::vector<AmbervaleInterfaceAddress>& addresses, const std::string& listenHost) {
    if (listenHost.empty() || listenHost == "0.0.0.0" || listenHost == "::") return addresses;
    std::vector<AmbervaleInterfaceAddress> out;
    for (const auto& address : addresses) {
        if (address.address == listenHost) out.push_back(address);
    }
    return out;
}

std::vector<AmbervaleDirectAddress> AmbervaleAddressCatalog::build(
    const std::vector<AmbervaleInterfaceAddress>& addresses, std::int64_t sshPort, std::int64_t agentPort,
    std::int64_t mediaPort, const std::optional<std::string>& publicHost, const std::string& seenAt) {
    std::vector<AmbervaleDirectAddress> out;
    std::set<std::string> taken;
    for (const auto& address : addresses) {
        auto kind = classify(address);
        if (!kind || !taken.insert(address.address).second) continue;
        out.push_back({*kind, address.address, address.name, sshPort, agentPort, mediaPort, seenAt});
    }
    std::string extra = UnicodeText::trimmed(publicHost.value_or(""));
    if (isDiallableIPv4(extra) && !taken.contains(extra)) {
        out.push_back({AmbervalePathKind::publicWAN, extra, "", sshPort, agentPort, mediaPort, seenAt});
    }
    sort(out);
    return out;
}

void AmbervaleAddressCatalog::sort(std::vector<AmbervaleDirectAddress>& addresses) {
    std::stable_sort(addresses.begin(), addresses.end(), comesBefore);
}

std::optional<AmbervaleDirectAddress> AmbervaleAddressCatalog::preferred(
    const std::vector<AmbervaleDirectAddress>& addresses) {
    if (addresses.empty()) return std::nullopt;
    return *std::min_element(addresses.begin(), addresses.end(), comesBefore);
}

std::vector<AmbervaleDirectAddress> AmbervaleAddressCatalog::current(std::int64_t sshPort, std::int64_t agentPort,
                                                                     std::int64_t mediaPort,
                                                                     const std::optional<std::string>& publicHost,
                                                                     const std::optional<std::string>& seenAt,
                                                                     bool includeIPv6) {
    return build(interfaceAddresses(includeIPv6), sshPort, agentPort, mediaPort, publicHost,
                 seenAt ? *seenAt : formatSeenAt(std::chrono::system_clock::now()));
}

std::optional<std::string> AmbervaleAddressCatalog::primaryHost(bool includeIPv6) {
    auto catalog = build(interfaceAddresses(includeIPv6), 0, 0, 0, std::nullopt, "");
    if (auto lan = firstLANHost(catalog)) return lan;
    if (catalog.empty()) return std::nullopt;
    return catalog.front().host;
}

std::optional<std::string> AmbervaleAddressCatalog::firstLANHost(const std::vector<AmbervaleDirectAddress>& addresses) {
    for (const auto& address : addresses) {
        if (address.kind == AmbervalePathKind::lan) return address.host;
    }
    return std::nullopt;
}

std::vector<std::string> AmbervaleAddressCatalog::lanHosts(bool includeIPv6) {
    std::vector<std::string> out;
    for (const auto& address : build(interfaceAddresses(includeIPv6), 0, 0, 0, std::nullopt, "")) {
        if (address.kind == AmbervalePathKind::lan) out.push_back(address.host);
    }
    return out;
}

std::string AmbervaleAddressCatalog::formatSeenAt(Date date) { return formatISO8601(date); }

std::optional<std::array<int, 4>> AmbervaleAddressCatalog::ipv4Octets(const std::string& text) {
    return AmbervaleAddressClassifier::ipv4Octets(text);
}

bool AmbervaleAddressCatalog::isPrivateIPv4(const std::string& text) {
    return AmbervaleAddressClassifier::isPrivateIPv4(text);
}

}  // namespace velto
