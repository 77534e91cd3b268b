#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/reach/AmbervaleDirectAddress.hpp"
#include "MacAmbervaleKit/reach/AmbervaleInterfaceAddress.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto {

// The addresses at which clients can reach this host directly: its
// interfaces' IPv4 addresses that a client could dial, classified as LAN,
// Tailscale or public, plus the public address the gateway reported, shortest
// path first. Pure functions of their arguments and the interface list.
class AmbervaleAddressCatalog {
public:
    // The system's interface addresses in its order: IPv4 always, IPv6 only
    // when asked. Empty when the list cannot be read.
    static std::vector<AmbervaleInterfaceAddress> interfaceAddresses(bool includeIPv6);

    // The interface addresses a server listening on `listenHost` answers
    // at: all of them for the wildcard ("0.0.0.0", "::" or ""), else only
    // that one address (none for a loopback one, which no other machine
    // dials).
    static std::vector<AmbervaleInterfaceAddress> reachableThrough(
        const std::vector<AmbervaleInterfaceAddress>& addresses, const std::string& listenHost);

    // The sorted catalog built from interface addresses, the three service
    // ports, an optional public host and the time text of the reading.
    static std::vector<AmbervaleDirectAddress> build(const std::vector<AmbervaleInterfaceAddress>& addresses,
                                                     std::int64_t sshPort, std::int64_t agentPort,
                                                     std::int64_t mediaPort,
                                                     const std::optional<std::string>& publicHost,
                                                     const std::string& seenAt);

    // build() over this machine's interfaces; stamped with the current time
    // when no time text is given.
    static std::vector<AmbervaleDirectAddress> current(std::int64_t sshPort, std::int64_t agentPort,
                                                       std::int64_t mediaPort,
                                                       const std::optional<std::string>& publicHost,
                                                       const std::optional<std::string>& seenAt, bool includeIPv6);

    // lan, tailscale, public, relay; then interfaces whose name begins with
    // "en"; then by interface name; then by host text.
    static void sort(std::vector<AmbervaleDirectAddress>& addresses);

    // The first entry in catalog order, or none for an empty list.
    static std::optional<AmbervaleDirectAddress> preferred(const std::vector<AmbervaleDirectAddress>& addresses);

    // The host of the first LAN entry of the current catalog, else of its
    // first entry, else none.
    static std::optional<std::string> primaryHost(bool includeIPv6);

    // The host of the first LAN entry of the list, or none.
    static std::optional<std::string> firstLANHost(const std::vector<AmbervaleDirectAddress>& addresses);

    // The hosts of the LAN entries of the current catalog, in catalog order.
    static std::vector<std::string> lanHosts(bool includeIPv6);

    // The time text of a reading: ISO-8601, UTC, whole seconds.
    static std::string formatSeenAt(Date date);

    // The classifier's reading of dotted IPv4 (strict dotted decimal) and
    // of private ranges (10/8, 172.16/12, 192.168/16).
    static std::optional<std::array<int, 4>> ipv4Octets(const std::string& text);
    static bool isPrivateIPv4(const std::string& text);
};

}  // namespace velto
