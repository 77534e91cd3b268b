#include "protocol/wire/PadLinkHelloResult.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json PadLinkHelloResult::toJSON() const {
    return JSONFieldWriter()
        .string("token", token)
        .integer("mediaPort", mediaPort)
        .integer("rpcPort", rpcPort)
        .value("session", session.toJSON())
        .take();
}

PadLinkHelloResult PadLinkHelloResult::fromJSON(const Json& json) {
    JSONFieldReader in(json, "PadLinkHelloResult");
    PadLinkHelloResult result;
    result.token = in.string("token");
    result.mediaPort = in.integer("mediaPort");
    result.rpcPort = in.integer("rpcPort");
    result.session = in.record("session", PadLinkSessionSnapshot::fromJSON);
    return result;
}

}  // namespace velto
