#include "protocol/proxy/ProxyProfile.hpp"

#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::optional<Json> endpointJSON(const std::optional<ProxyProfile::ProxyEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    return endpoint->toJSON();
}

}  // namespace

Json ProxyProfile::ProxyEndpoint::toJSON() const {
    return JSONFieldWriter().string("host", host).integer("port", port).take();
}

ProxyProfile::ProxyEndpoint ProxyProfile::ProxyEndpoint::fromJSON(const Json& json) {
    JSONFieldReader in(json, "ProxyProfile.ProxyEndpoint");
    return ProxyEndpoint{in.string("host"), in.integer("port")};
}

Json ProxyProfile::toJSON() const {
    return JSONFieldWriter()
        .string("id", id)
        .string("managedBy", managedBy)
        .string("label", label)
        .string("updatedAt", updatedAt)
        .boolean("enabled", enabled)
        .string("mode", mode)
        .string("pacUrl", pacUrl)
        .value("socks5", endpointJSON(socks5))
        .value("http", endpointJSON(http))
        .strings("bypass", bypass)
        .string("credentialRef", credentialRef)
        .take();
}

ProxyProfile ProxyProfile::fromJSON(const Json& json) {
    JSONFieldReader in(json, "ProxyProfile");
    return ProxyProfile{in.string("id"),
                        in.string("managedBy"),
                        in.string("label"),
                        in.string("updatedAt"),
                        in.boolean("enabled"),
                        in.string("mode"),
                        in.optionalString("pacUrl"),
                        in.optionalRecord("socks5", &ProxyEndpoint::fromJSON),
                        in.optionalRecord("http", &ProxyEndpoint::fromJSON),
                        in.optionalStrings("bypass"),
                        in.optionalString("credentialRef")};
}

std::optional<std::string> ProxyProfile::proxyURL() const {
    const auto address = [](const char* scheme, const ProxyEndpoint& endpoint) {
        return std::string(scheme) + "://" + UnicodeText::trimmed(endpoint.host) + ":" + std::to_string(endpoint.port);
    };
    if (socks5) return address("socks5h", *socks5);
    if (http) return address("http", *http);
    return std::nullopt;
}

std::optional<ProxyProfile::Mode> ProxyProfile::parsedMode() const {
    if (mode == "pac") return Mode::pac;
    if (mode == "explicit") return Mode::explicit_;
    return std::nullopt;
}

std::optional<ProxyProfile::ProxyEndpoint> ProxyProfile::endpoint() const { return socks5 ? socks5 : http; }

}  // namespace velto
