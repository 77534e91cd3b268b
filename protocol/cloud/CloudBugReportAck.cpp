#include "protocol/cloud/CloudBugReportAck.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json CloudBugReportAck::toJSON() const {
    return JSONFieldWriter().string("id", id).string("status", status).string("created_at", createdAt).take();
}

CloudBugReportAck CloudBugReportAck::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudBugReportAck");
    return CloudBugReportAck{in.string("id"), in.string("status"), in.string("created_at")};
}

}  // namespace velto
