#include "protocol/wire/PadLinkSessionSnapshot.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json PadLinkSessionSnapshot::toJSON() const {
    return JSONFieldWriter()
        .string("hostName", hostName)
        .string("connectionKind", connectionKind)
        .string("connectionLabel", connectionLabel)
        .string("folder", folder)
        .string("gitBranch", gitBranch)
        .integer("gitDirtyCount", gitDirtyCount)
        .string("streamKind", streamKind)
        .string("connectedPhone", connectedPhone)
        .string("macMediaHost", macMediaHost)
        .integer("macMediaPort", macMediaPort)
        .take();
}

PadLinkSessionSnapshot PadLinkSessionSnapshot::fromJSON(const Json& json) {
    JSONFieldReader in(json, "PadLinkSessionSnapshot");
    PadLinkSessionSnapshot snapshot;
    snapshot.hostName = in.string("hostName");
    snapshot.connectionKind = in.string("connectionKind");
    snapshot.connectionLabel = in.string("connectionLabel");
    snapshot.folder = in.optionalString("folder");
    snapshot.gitBranch = in.optionalString("gitBranch");
    snapshot.gitDirtyCount = in.integer("gitDirtyCount");
    snapshot.streamKind = in.string("streamKind");
    snapshot.connectedPhone = in.optionalString("connectedPhone");
    snapshot.macMediaHost = in.optionalString("macMediaHost");
    snapshot.macMediaPort = in.optionalInteger("macMediaPort");
    return snapshot;
}

}  // namespace velto
