#include "protocol/proxy/ProxyHelperWire.hpp"

#include <array>

#include "protocol/wire/JSONFields.hpp"

namespace velto::ProxyHelperWire {
namespace {

constexpr std::array<std::pair<Call, const char*>, 5> kNames{{{Call::setPAC, "setPAC"},
                                                               {Call::setHTTP, "setHTTP"},
                                                               {Call::clearPAC, "clearPAC"},
                                                               {Call::status, "status"},
                                                               {Call::reload, "reload"}}};

}  // namespace

const char* callName(Call call) {
    for (const auto& [value, name] : kNames)
        if (value == call) return name;
    return "status";
}

Json Request::toJSON() const {
    return JSONFieldWriter()
        .string("call", callName(call))
        .string("url", url)
        .string("host", host)
        .integer("port", port)
        .strings("bypass", bypass)
        .take();
}

Request Request::fromJSON(const Json& json) {
    JSONFieldReader in(json, "ProxyHelperRequest");
    const std::string name = in.string("call");
    Request request;
    bool known = false;
    for (const auto& [value, text] : kNames)
        if (name == text) {
            request.call = value;
            known = true;
        }
    if (!known) in.fail("call", "names no call");
    request.url = in.optionalString("url");
    request.host = in.optionalString("host");
    request.port = in.optionalInteger("port");
    request.bypass = in.optionalStrings("bypass");
    if (request.call == Call::setPAC && !request.url) in.fail("url", "is missing");
    if (request.call == Call::setHTTP && (!request.host || !request.port)) in.fail("host", "or port is missing");
    return request;
}

Json Response::toJSON() const { return JSONFieldWriter().boolean("ok", ok).string("reply", reply).take(); }

Response Response::fromJSON(const Json& json) {
    JSONFieldReader in(json, "ProxyHelperResponse");
    return Response{in.boolean("ok"), in.string("reply")};
}

}  // namespace velto::ProxyHelperWire
