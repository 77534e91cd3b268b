#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleBundleInfo.hpp"
#include "protocol/wire/AmbervaleHostFeature.hpp"

namespace velto {

// What the host answers to "ambervale.info". `features` holds texts, so a
// description from a newer host keeps names this build does not know.
struct AmbervaleHostInfo {
    static constexpr std::int64_t kProtocolVersion = 2;
    static constexpr const char* kDefaultBundleId = "com.orrinvaldmark.VeltoMacAmbervale";

    std::int64_t protocolVersion = 0;
    std::string marketingVersion;
    std::string build;
    std::string bundleId;
    std::vector<std::string> features;
    std::optional<std::string> displayName;
    std::optional<std::int64_t> inputPort;

    bool operator==(const AmbervaleHostInfo&) const = default;

    // This host, from its bundle information (injectable for tests).
    static AmbervaleHostInfo current(std::optional<std::int64_t> inputPort,
                                     const AmbervaleBundleInfo& bundle = AmbervaleBundleInfo::main());
    // What to assume of an older host that cannot describe itself.
    static AmbervaleHostInfo legacyFallback();

    bool supports(AmbervaleHostFeature feature) const;

    Json toJSON() const;
    static AmbervaleHostInfo fromJSON(const Json& json);
};

}  // namespace velto
