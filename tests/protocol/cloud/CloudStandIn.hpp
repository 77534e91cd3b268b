#pragma once

#include <string>

#include "tests/support/ScriptStandIn.hpp"

namespace velto::test {

// The stand-in cloud service (tests/e2e/lib/cloud_standin.py). The
// benchmarks use it too.
class CloudStandIn : public ScriptStandIn {
public:
    CloudStandIn() : ScriptStandIn("cloud_standin.py") {}

    Json session(long expiresIn = 3600) { return command({{"op", "session"}, {"expires_in", expiresIn}}); }
    Json stats() { return command({{"op", "stats"}}); }
    // The log entries of one route.
    Json requestsTo(const std::string& method, const std::string& path) {
        Json out = Json::array();
        for (const Json& entry : requests()) {
            if (entry["method"] == method && entry["path"] == path) out.push_back(entry);
        }
        return out;
    }
};

}  // namespace velto::test
