#pragma once

#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The cloud's receipt for a bug report.
struct CloudBugReportAck {
    std::string id;
    std::string status;
    std::string createdAt;

    bool operator==(const CloudBugReportAck&) const = default;

    Json toJSON() const;
    static CloudBugReportAck fromJSON(const Json& json);
};

}  // namespace velto
