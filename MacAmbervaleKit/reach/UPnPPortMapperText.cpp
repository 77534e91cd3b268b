// The mapper's text operations: scanners over descriptions, SSDP answers and
// SOAP replies, and the messages it sends. Written by hand rather than with
// std::regex, whose recursion per character lets a LAN peer's long reply
// overflow the stack.
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace velto {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first occurrence of needle at or after from, ASCII case ignored.
std::size_t findNoCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lowered(text[i + k]) == lowered(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool containsNoCase(std::string_view text, std::string_view needle) {
    return findNoCase(text, needle) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text, std::string_view set = kWhitespace) {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// The text between an opening tag and a closing tag searched from `from`,
// trimmed; none when either is missing or the closing one starts before the
// opening one ends.
std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close,
                                   std::size_t from = 0) {
    const auto start = findNoCase(text, open, from);
    const auto end = findNoCase(text, close, from);
    if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    const auto valueStart = start + open.size();
    if (end < valueStart) return std::nullopt;
    return std::string(trimmed(text.substr(valueStart, end - valueStart)));
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A decimal integer as a lenient reader takes it: an optional sign, then digits.
std::optional<long long> decimal(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> nonEmptyParts(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string escapedDescription(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A control text made absolute against the base; it must stay plain http on
// the host that served the description, so a LAN device cannot point our
// SOAP calls anywhere else.
std::optional<std::string> resolvedControl(const std::string& control, const HTTPURL& base,
                                           const HTTPURL& location) {
    auto url = base.resolve(control);
    if (!url) url = HTTPURL::parse(control);
    if (!url || url->scheme != "http" || url->host != location.host) return std::nullopt;
    return url->text;
}

}  // namespace

const std::vector<std::string>& UPnPPortMapper::searchTargets() {
    static const std::vector<std::string> targets = {
        "urn:schemas-upnp-org:device:InternetGatewayDevice:2", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
        "urn:schemas-upnp-org:service:WANIPConnection:2",      "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:service:WANPPPConnection:1",     "upnp:rootdevice",
        "ssdp:all"};
    return targets;
}

const std::vector<std::string>& UPnPPortMapper::probePaths() {
    static const std::vector<std::string> paths = {
        "/rootDesc.xml",          "/igd.xml",          "/upnp/IGD.xml",           "/IGD.xml",
        "/gateway.xml",           "/description.xml",  "/DeviceDescription.xml",  "/gatedesc.xml",
        "/upnp_description.xml",  "/Etc/XE/IGD.xml",   "/wps_device.xml",         "/WANIPConnection.xml",
        "/XML/gatewayservice.xml"};
    return paths;
}

const std::vector<std::string>& UPnPPortMapper::wanServicePreference() {
    static const std::vector<std::string> types = {
        "urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:service:WANPPPConnection:1", "urn:schemas-upnp-org:service:WANIPConnection:3"};
    return types;
}

std::optional<std::string> UPnPPortMapper::parseRouteTable(std::string_view table) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...;
    // addresses are hexadecimal in the kernel's byte order.
    constexpr unsigned kUp = 0x1, kGateway = 0x2;
    std::optional<std::uint32_t> best;
    long long bestMetric = 0;
    for (auto line : nonEmptyParts(table, '\n')) {
        std::vector<std::string_view> fields;
        for (auto tab : nonEmptyParts(line, '\t')) {
            for (auto field : nonEmptyParts(tab, ' ')) fields.push_back(field);
        }
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
        std::uint32_t gateway = 0, flags = 0;
        long long metric = 0;
        auto hex = [](std::string_view text, std::uint32_t& value) {
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
            return error == std::errc() && end == text.data() + text.size();
        };
        auto number = decimal(fields[6]);
        if (!hex(fields[2], gateway) || !hex(fields[3], flags) || !number || gateway == 0) continue;
        if ((flags & (kUp | kGateway)) != (kUp | kGateway)) continue;
        metric = *number;
        if (!best || metric < bestMetric) {
            best = gateway;
            bestMetric = metric;
        }
    }
    if (!best) return std::nullopt;
    // The word holds the address's bytes in memory order: the first byte is
    // the first number of the dotted form.
    const std::uint32_t word = *best;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&word);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

std::optional<std::string> UPnPPortMapper::parseLocation(std::string_view datagram) {
    std::size_t start = 0;
    while (start < datagram.size()) {
        auto end = datagram.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = datagram.size();
        const auto line = trimmed(datagram.substr(start, end - start));
        start = end + 1;
        if (line.size() < 9 || findNoCase(line.substr(0, 9), "location:") != 0) continue;
        auto url = HTTPURL::parse(trimmed(line.substr(9), " \t"));
        if (!url) return std::nullopt;
        return url->text;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> UPnPPortMapper::candidateHosts(
    const std::string& localAddress, const std::optional<std::string>& gatewayAddress) {
    std::vector<long long> numbers;
    for (auto part : nonEmptyParts(localAddress, '.')) {
        if (auto number = decimal(part)) numbers.push_back(*number);
    }
    if (numbers.size() != 4) return std::nullopt;
    std::vector<std::string> hosts;
    if (gatewayAddress) hosts.push_back(*gatewayAddress);
    for (int octet : {1, 254, 0}) {
        std::string host = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                           std::to_string(numbers[2]) + "." + std::to_string(octet);
        if (host == localAddress || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
        hosts.push_back(std::move(host));
    }
    return hosts;
}

std::string UPnPPortMapper::stripNamespacePrefixes(std::string_view text) {
    // "<" or "</", then a prefix of name characters and ":": keep the "<"
    // and the "/", drop the prefix. Scanning resumes after a removed prefix.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            out += text[i++];
            continue;
        }
        std::size_t j = i + 1;
        const bool slash = j < text.size() && text[j] == '/';
        if (slash) ++j;
        const std::size_t nameStart = j;
        while (j < text.size() && isNameCharacter(text[j])) ++j;
        if (j > nameStart && j < text.size() && text[j] == ':') {
            out += slash ? "</" : "<";
            i = j + 1;
        } else {
            out += '<';
            ++i;
        }
    }
    return out;
}

std::optional<std::string> UPnPPortMapper::xmlTagValue(std::string_view text, std::string_view tag) {
    return between(text, "<" + std::string(tag) + ">", "</" + std::string(tag) + ">");
}

HTTPURL UPnPPortMapper::descriptionBaseURL(std::string_view text, const HTTPURL& location) {
    if (auto value = xmlTagValue(text, "URLBase")) {
        if (auto url = HTTPURL::parse(*value); url && !url->host.empty()) return *url;
    }
    return location;
}

std::optional<std::string> UPnPPortMapper::controlURLForService(std::string_view text, std::string_view serviceType) {
    const std::string element = "<serviceType>" + std::string(serviceType) + "</serviceType>";
    const auto at = findNoCase(text, element);
    if (at == std::string_view::npos) return std::nullopt;
    auto block = text.substr(at + element.size());
    const auto blockEnd = findNoCase(block, "</service>");
    if (blockEnd != std::string_view::npos) block = block.substr(0, blockEnd);
    return between(block, "<controlURL>", "</controlURL>");
}

std::optional<std::string> UPnPPortMapper::anyWANControlURL(std::string_view text) {
    std::size_t from = 0;
    while (true) {
        const auto open = findNoCase(text, "<service>", from);
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = findNoCase(text, "</service>", open + 9);
        if (close == std::string_view::npos) return std::nullopt;
        const auto block = text.substr(open + 9, close - open - 9);
        from = close + 10;
        if (!containsNoCase(block, "WANIPConnection") && !containsNoCase(block, "WANPPPConnection")) continue;
        if (auto value = between(block, "<controlURL>", "</controlURL>")) return value;
    }
}

UPnPPortMapper::Gateway UPnPPortMapper::gatewayFromDescription(std::string_view body, const HTTPURL& location) {
    const std::string text = stripNamespacePrefixes(body);
    const HTTPURL base = descriptionBaseURL(text, location);
    for (const auto& type : wanServicePreference()) {
        if (auto control = controlURLForService(text, type)) {
            if (auto url = resolvedControl(*control, base, location)) return {*url, type};
        }
    }
    if (auto control = anyWANControlURL(text)) {
        if (auto url = resolvedControl(*control, base, location)) {
            return {*url, containsNoCase(text, "WANPPPConnection") ? "urn:schemas-upnp-org:service:WANPPPConnection:1"
                                                                    : "urn:schemas-upnp-org:service:WANIPConnection:1"};
        }
    }
    throw MapperError::badResponse("No WANIPConnection in device description");
}

std::optional<std::string> UPnPPortMapper::externalIPFromReply(std::string_view reply) {
    constexpr std::string_view open = "<NewExternalIPAddress>", close = "</NewExternalIPAddress>";
    const auto start = reply.find(open);
    const auto end = reply.find(close);
    if (start != std::string_view::npos && end != std::string_view::npos && end >= start + open.size()) {
        const auto value = trimmed(reply.substr(start + open.size(), end - start - open.size()));
        if (!value.empty()) return std::string(value);
    }
    auto value = xmlTagValue(stripNamespacePrefixes(reply), "NewExternalIPAddress");
    if (value && !value->empty()) return value;
    return std::nullopt;
}

std::optional<std::string> UPnPPortMapper::faultText(std::string_view reply) {
    if (!containsNoCase(reply, "Fault") && !containsNoCase(reply, "errorCode")) return std::nullopt;
    const std::string text = stripNamespacePrefixes(reply);
    if (auto description = xmlTagValue(text, "errorDescription")) return description;
    if (auto code = xmlTagValue(text, "errorCode")) return code;
    return "unknown";
}

bool UPnPPortMapper::isConflictFault(std::string_view fault) {
    return fault.find("718") != std::string_view::npos || containsNoCase(fault, "Conflict");
}

std::optional<std::string> UPnPPortMapper::retryFaultText(std::string_view reply, const std::string& firstFault) {
    if (!containsNoCase(reply, "Fault")) return std::nullopt;
    return xmlTagValue(stripNamespacePrefixes(reply), "errorDescription").value_or(firstFault);
}

std::string UPnPPortMapper::mSearchMessage(const std::string& hostValue, const std::string& searchTarget) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: " + hostValue + "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
           searchTarget + "\r\nUSER-AGENT: Velto/1.0 UPnP/1.1\r\n\r\n";
}

std::string UPnPPortMapper::envelope(const std::string& actionElement) {
    return "<?xml version=\"1.0\"?>\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
           "  <s:Body>\n"
           "    " +
           actionElement +
           "\n"
           "  </s:Body>\n"
           "</s:Envelope>";
}

std::string UPnPPortMapper::getExternalIPElement(const std::string& serviceType) {
    return "<u:GetExternalIPAddress xmlns:u=\"" + serviceType + "\"/>";
}

std::string UPnPPortMapper::addPortMappingElement(const std::string& serviceType, int externalPort, int internalPort,
                                                  const std::string& description, const std::string& internalClient) {
    return "<u:AddPortMapping xmlns:u=\"" + serviceType + "\">\n" +
           "  <NewRemoteHost></NewRemoteHost>\n"
           "  <NewExternalPort>" + std::to_string(externalPort) + "</NewExternalPort>\n" +
           "  <NewProtocol>TCP</NewProtocol>\n"
           "  <NewInternalPort>" + std::to_string(internalPort) + "</NewInternalPort>\n" +
           "  <NewInternalClient>" + internalClient + "</NewInternalClient>\n" +
           "  <NewEnabled>1</NewEnabled>\n"
           "  <NewPortMappingDescription>" + escapedDescription(description) + "</NewPortMappingDescription>\n" +
           "  <NewLeaseDuration>0</NewLeaseDuration>\n"
           "</u:AddPortMapping>";
}

std::string UPnPPortMapper::deletePortMappingElement(const std::string& serviceType, int externalPort) {
    return "<u:DeletePortMapping xmlns:u=\"" + serviceType + "\">\n" +
           "  <NewRemoteHost></NewRemoteHost>\n"
           "  <NewExternalPort>" + std::to_string(externalPort) + "</NewExternalPort>\n" +
           "  <NewProtocol>TCP</NewProtocol>\n"
           "</u:DeletePortMapping>";
}

}  // namespace velto
