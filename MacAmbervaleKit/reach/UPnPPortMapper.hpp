#pragma once

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/reach/IUPnPPortMapper.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// Opens this host's service ports on the internet gateway with UPnP IGD and
// closes them again: SSDP and HTTP probes find the gateway's description,
// the description names the WAN connection's control URL, and SOAP calls to
// it read the public address and add or delete TCP mappings.
//
// Everything the router and other LAN devices send is untrusted: only plain
// http, no redirects, replies capped at 1 MiB, every wait bounded, and the
// control URL must live on the host that served the description.
//
// Requests run one at a time on the mapper's own thread, so a mapping and a
// removal never interleave on the router; the awaiting coroutine resumes on
// its own executor. The blocking members below are what those requests run;
// they are public so tests can drive one step against a stand-in gateway.
class UPnPPortMapper final : public IUPnPPortMapper {
public:
    // The error of every mapper operation; its message is the text the user sees.
    class MapperError : public Error {
    public:
        enum class Case : std::int64_t { badResponse = 1, soapFault, noGateway, noInternalIP };

        static MapperError badResponse(const std::string& payload);
        static MapperError soapFault(const std::string& payload);
        static MapperError noGateway();
        static MapperError noInternalIP();

        Case kind() const noexcept { return kind_; }
        const std::string& payload() const noexcept { return payload_; }

    private:
        MapperError(Case kind, std::string payload, const std::string& message);
        Case kind_;
        std::string payload_;
    };

    struct Gateway {
        std::string controlURL;  // absolute
        std::string serviceType;

        bool operator==(const Gateway&) const = default;
    };

    // Where the mapper looks; the defaults are the real network's.
    struct Options {
        // This host's LAN IPv4 address; by default the address catalog's first.
        std::function<std::optional<std::string>()> localAddress;
        // The default router's IPv4 address; by default from /proc/net/route.
        std::function<std::optional<std::string>()> defaultGateway;
        std::string multicastGroup = "239.255.255.250";
        int ssdpPort = 1900;
        std::vector<int> probePorts = {80, 5000, 49152, 5431, 52869, 1900};
        double multicastTimeout = 5;
        double unicastTimeout = 3;
    };

    UPnPPortMapper();
    explicit UPnPPortMapper(Options options);
    ~UPnPPortMapper() override;
    UPnPPortMapper(const UPnPPortMapper&) = delete;
    UPnPPortMapper& operator=(const UPnPPortMapper&) = delete;

    boost::asio::awaitable<Session> mapPorts(std::vector<PortRequest> ports,
                                             std::optional<std::string> localAddress) override;
    boost::asio::awaitable<void> unmapAll() override;
    std::optional<Session> currentSession() const override;

    // --- blocking steps, run on the mapper's thread by the requests above ---

    Session mapPortsNow(const std::vector<PortRequest>& ports, const std::optional<std::string>& localAddress);
    void unmapAllNow();
    std::string getExternalIP();
    void addPortMapping(int externalPort, int internalPort, const std::string& description,
                        const std::string& internalClient);
    void deletePortMapping(int externalPort);
    std::string soapRequest(const std::string& action, const std::string& envelope);

    Gateway discoverGateway();
    std::vector<std::string> ssdpSearch(double timeout, const std::optional<std::string>& localIP,
                                        const std::optional<std::string>& unicastTarget) const;
    std::vector<std::string> httpProbe(const std::string& host) const;
    Gateway fetchGateway(const std::string& location) const;

    // The IPv4 default router of /proc/net/route, or none.
    static std::optional<std::string> defaultGateway();

    // --- text operations over what the network sent; pure ---

    // The gateway of the lowest-metric default route in /proc/net/route text.
    static std::optional<std::string> parseRouteTable(std::string_view table);
    static std::optional<std::string> parseLocation(std::string_view datagram);
    static std::optional<std::vector<std::string>> candidateHosts(const std::string& localAddress,
                                                                  const std::optional<std::string>& gatewayAddress);
    static std::string stripNamespacePrefixes(std::string_view text);
    static std::optional<std::string> xmlTagValue(std::string_view text, std::string_view tag);
    static HTTPURL descriptionBaseURL(std::string_view text, const HTTPURL& location);
    static std::optional<std::string> controlURLForService(std::string_view text, std::string_view serviceType);
    static std::optional<std::string> anyWANControlURL(std::string_view text);
    // The gateway a fetched description names, or the reason it names none.
    static Gateway gatewayFromDescription(std::string_view body, const HTTPURL& location);
    // The address of a GetExternalIPAddress reply, or none.
    static std::optional<std::string> externalIPFromReply(std::string_view reply);
    // The fault text of an AddPortMapping reply, or none when it reports success.
    static std::optional<std::string> faultText(std::string_view reply);
    // Whether a fault says the port is already mapped (error 718).
    static bool isConflictFault(std::string_view fault);
    // The fault of the AddPortMapping sent again after a conflict, or none
    // when it succeeded; falls back on the first fault's text.
    static std::optional<std::string> retryFaultText(std::string_view reply, const std::string& firstFault);

    static std::string mSearchMessage(const std::string& hostValue, const std::string& searchTarget);
    static std::string envelope(const std::string& actionElement);
    static std::string getExternalIPElement(const std::string& serviceType);
    static std::string addPortMappingElement(const std::string& serviceType, int externalPort, int internalPort,
                                             const std::string& description, const std::string& internalClient);
    static std::string deletePortMappingElement(const std::string& serviceType, int externalPort);

    static const std::vector<std::string>& searchTargets();
    static const std::vector<std::string>& probePaths();
    static const std::vector<std::string>& wanServicePreference();

private:
    std::optional<std::string> lanAddress() const;
    void removeMappings(const std::vector<Mapping>& mappings, const std::string& localAddress);
    std::vector<std::string> probeCandidates(const std::string& localAddress,
                                             const std::optional<std::string>& gatewayAddress) const;

    Options options_;
    // Held by the requests' fields only for a moment: currentSession reads
    // them while a request is under way.
    mutable std::mutex fieldsLock_;
    std::optional<std::string> controlURL_;
    std::string serviceType_ = "urn:schemas-upnp-org:service:WANIPConnection:1";
    std::vector<Mapping> activeMappings_;
    std::optional<std::string> publicIP_;
    // One thread: requests queue behind each other. Declared last so it is
    // joined before the fields go.
    boost::asio::thread_pool thread_{1};
};

}  // namespace velto
