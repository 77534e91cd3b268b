#include "protocol/wire/PadLinkRPCNotification.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

PadLinkRPCNotification::PadLinkRPCNotification(PadLinkRPCEvent event, std::optional<AmbervaleJSON::Object> params)
    : jsonrpc("2.0"), method(rawValue(event)), params(std::move(params)) {}

Json PadLinkRPCNotification::toJSON() const {
    JSONFieldWriter out;
    out.string("jsonrpc", jsonrpc).string("method", method);
    if (params) out.value("params", AmbervaleJSON(*params).toJSON());
    return out.take();
}

PadLinkRPCNotification PadLinkRPCNotification::fromJSON(const Json& json) {
    JSONFieldReader in(json, "PadLinkRPCNotification");
    PadLinkRPCNotification notification;
    notification.jsonrpc = in.string("jsonrpc");
    notification.method = in.string("method");
    if (in.has("params")) notification.params = *AmbervaleJSON::fromJSON(in.object("params")).objectValue();
    return notification;
}

}  // namespace velto
