// The mapping requests: removal of earlier mappings, the public address, one
// AddPortMapping per port, and the SOAP exchange they all go through.
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"
#include "MacAmbervaleKit/reach/IPv4AddressRanges.hpp"
#include "MacAmbervaleKit/reach/UPnPHTTP.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

constexpr std::chrono::seconds kSOAPTimeout{8};

std::string gatewayNameOf(const std::optional<std::string>& controlURL) {
    if (controlURL) {
        if (auto url = HTTPURL::parse(*controlURL); url && !url->host.empty()) return url->host;
    }
    return "gateway";
}

std::string descriptionOf(const std::exception& error) { return error.what(); }

}  // namespace

UPnPPortMapper::MapperError::MapperError(Case kind, std::string payload, const std::string& message)
    : Error("UPnP", static_cast<std::int64_t>(kind), message), kind_(kind), payload_(std::move(payload)) {}

UPnPPortMapper::MapperError UPnPPortMapper::MapperError::badResponse(const std::string& payload) {
    return MapperError(Case::badResponse, payload, "UPnP error: " + payload);
}

UPnPPortMapper::MapperError UPnPPortMapper::MapperError::soapFault(const std::string& payload) {
    return MapperError(Case::soapFault, payload, "Router rejected mapping: " + payload);
}

UPnPPortMapper::MapperError UPnPPortMapper::MapperError::noGateway() {
    return MapperError(Case::noGateway, "",
                       "No UPnP/IGD router answered on this LAN. Check UPnP is on for the LAN (not only WAN), "
                       "disable VPN if active, allow Ambervale through this computer\u2019s firewall, or set a manual port "
                       "forward.");
}

UPnPPortMapper::MapperError UPnPPortMapper::MapperError::noInternalIP() {
    return MapperError(Case::noInternalIP, "", "Couldn\u2019t determine this computer\u2019s LAN IP for UPnP.");
}

UPnPPortMapper::UPnPPortMapper() : UPnPPortMapper(Options{}) {}

UPnPPortMapper::UPnPPortMapper(Options options) : options_(std::move(options)) {
    if (!options_.localAddress) {
        options_.localAddress = []() -> std::optional<std::string> {
            for (const auto& host : AmbervaleAddressCatalog::lanHosts(false)) {
                if (host.find(':') == std::string::npos) return host;
            }
            return std::nullopt;
        };
    }
    if (!options_.defaultGateway) options_.defaultGateway = [] { return UPnPPortMapper::defaultGateway(); };
}

UPnPPortMapper::~UPnPPortMapper() { thread_.join(); }

boost::asio::awaitable<IUPnPPortMapper::Session> UPnPPortMapper::mapPorts(std::vector<PortRequest> ports,
                                                                           std::optional<std::string> localAddress) {
    // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
    auto request = [this, ports = std::move(ports), localAddress = std::move(localAddress)] {
        return mapPortsNow(ports, localAddress);
    };
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(request));
}

boost::asio::awaitable<void> UPnPPortMapper::unmapAll() {
    auto request = [this] { unmapAllNow(); };
    co_await BlockingWork::runOn(thread_.get_executor(), std::move(request));
}

std::optional<IUPnPPortMapper::Session> UPnPPortMapper::currentSession() const {
    std::lock_guard lock(fieldsLock_);
    if (!publicIP_ || activeMappings_.empty()) return std::nullopt;
    return Session{*publicIP_, gatewayNameOf(controlURL_), activeMappings_};
}

std::optional<std::string> UPnPPortMapper::lanAddress() const { return options_.localAddress(); }

IUPnPPortMapper::Session UPnPPortMapper::mapPortsNow(const std::vector<PortRequest>& ports,
                                                     const std::optional<std::string>& localAddress) {
    unmapAllNow();
    const auto local = localAddress ? localAddress : lanAddress();
    // The address goes into the SOAP body as it is, so only strict dotted
    // IPv4 may stand there.
    if (!local || !AmbervaleAddressCatalog::ipv4Octets(*local)) throw MapperError::noInternalIP();

    const Gateway gateway = discoverGateway();
    {
        std::lock_guard lock(fieldsLock_);
        controlURL_ = gateway.controlURL;
        serviceType_ = gateway.serviceType;
    }
    const std::string publicIP = getExternalIP();
    {
        std::lock_guard lock(fieldsLock_);
        publicIP_ = publicIP;
    }
    if (isPrivateOrCGNATIPv4(publicIP)) {
        logUPnP("UPnP external IP " + publicIP +
            " looks private/CGNAT \u2014 mapping may work only on LAN, not the public internet");
    }

    std::vector<Mapping> recorded;
    try {
        for (const auto& [port, name] : ports) {
            addPortMapping(port, port, "Velto-" + name, *local);
            recorded.push_back({port, port, "Velto-" + name});
            logUPnP("UPnP mapped " + std::to_string(port) + "/tcp \u2192 " + *local + ":" + std::to_string(port) + " (" +
                name + ")");
        }
    } catch (...) {
        // A half-made request must not leave ports open that nobody records.
        removeMappings(recorded, *local);
        throw;
    }
    std::lock_guard lock(fieldsLock_);
    activeMappings_ = recorded;
    return Session{publicIP, gatewayNameOf(controlURL_), recorded};
}

void UPnPPortMapper::unmapAllNow() {
    std::vector<Mapping> taken;
    {
        std::lock_guard lock(fieldsLock_);
        taken.swap(activeMappings_);
    }
    if (!taken.empty()) removeMappings(taken, lanAddress().value_or(""));
    std::lock_guard lock(fieldsLock_);
    publicIP_.reset();
}

void UPnPPortMapper::removeMappings(const std::vector<Mapping>& mappings, const std::string& localAddress) {
    for (const auto& mapping : mappings) {
        try {
            deletePortMapping(mapping.externalPort);
            logUPnP("UPnP removed " + std::to_string(mapping.externalPort) + "/tcp");
        } catch (const std::exception& error) {
            logUPnP("UPnP delete " + std::to_string(mapping.externalPort) + " failed: " + descriptionOf(error) +
                " host=" + localAddress);
        }
    }
}

std::string UPnPPortMapper::getExternalIP() {
    std::string serviceType;
    {
        std::lock_guard lock(fieldsLock_);
        serviceType = serviceType_;
    }
    const std::string reply = soapRequest("GetExternalIPAddress", envelope(getExternalIPElement(serviceType)));
    if (auto address = externalIPFromReply(reply)) return *address;
    throw MapperError::badResponse("No external IP in response");
}

void UPnPPortMapper::addPortMapping(int externalPort, int internalPort, const std::string& description,
                                    const std::string& internalClient) {
    std::string serviceType;
    {
        std::lock_guard lock(fieldsLock_);
        serviceType = serviceType_;
    }
    const std::string element = addPortMappingElement(serviceType, externalPort, internalPort, description,
                                                      internalClient);
    const auto fault = faultText(soapRequest("AddPortMapping", envelope(element)));
    if (!fault) return;
    if (!isConflictFault(*fault)) throw MapperError::soapFault(*fault);
    // The port is held, perhaps by a mapping of ours a crash left behind:
    // free it and ask once more.
    try {
        deletePortMapping(externalPort);
    } catch (const std::exception&) {
    }
    if (auto again = retryFaultText(soapRequest("AddPortMapping", envelope(element)), *fault)) {
        throw MapperError::soapFault(*again);
    }
}

void UPnPPortMapper::deletePortMapping(int externalPort) {
    std::string serviceType;
    {
        std::lock_guard lock(fieldsLock_);
        if (!controlURL_) return;
        serviceType = serviceType_;
    }
    soapRequest("DeletePortMapping", envelope(deletePortMappingElement(serviceType, externalPort)));
}

std::string UPnPPortMapper::soapRequest(const std::string& action, const std::string& envelopeText) {
    HTTPRequest request;
    {
        std::lock_guard lock(fieldsLock_);
        if (!controlURL_) throw MapperError::noGateway();
        request.url = *controlURL_;
        request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                           {"SOAPACTION", "\"" + serviceType_ + "#" + action + "\""}};
    }
    request.method = "POST";
    request.body = envelopeText;
    const HTTPResponse response = UPnPHTTP::send(std::move(request), kSOAPTimeout);
    std::string text = isValidUTF8(response.body) ? response.body : std::string();
    if ((response.status < 200 || response.status > 299) && text.empty()) {
        throw MapperError::badResponse("HTTP " + std::to_string(response.status));
    }
    return text;
}

}  // namespace velto
