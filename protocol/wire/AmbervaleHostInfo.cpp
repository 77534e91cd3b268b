#include "protocol/wire/AmbervaleHostInfo.hpp"

#include <algorithm>

#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleHostInfo AmbervaleHostInfo::current(std::optional<std::int64_t> inputPort,
                                             const AmbervaleBundleInfo& bundle) {
    AmbervaleHostInfo info;
    info.protocolVersion = kProtocolVersion;
    info.marketingVersion = bundle.text("CFBundleShortVersionString").value_or("0");
    info.build = bundle.text("CFBundleVersion").value_or("0");
    info.bundleId = bundle.bundleIdentifier.value_or(kDefaultBundleId);
    info.displayName = bundle.text("CFBundleDisplayName");
    if (!info.displayName) info.displayName = bundle.text("CFBundleName");
    for (auto feature : kAmbervaleHostFeatures.allCases()) info.features.emplace_back(rawValue(feature));
    info.inputPort = inputPort;
    return info;
}

AmbervaleHostInfo AmbervaleHostInfo::legacyFallback() {
    AmbervaleHostInfo info;
    info.protocolVersion = 1;
    info.marketingVersion = "unknown";
    info.build = "0";
    info.bundleId = kDefaultBundleId;
    for (auto feature : kAmbervaleLegacyFeatures) info.features.emplace_back(rawValue(feature));
    info.displayName = "Mac Ambervale (older)";
    return info;
}

bool AmbervaleHostInfo::supports(AmbervaleHostFeature feature) const {
    return std::find(features.begin(), features.end(), rawValue(feature)) != features.end();
}

Json AmbervaleHostInfo::toJSON() const {
    return JSONFieldWriter()
        .integer("protocolVersion", protocolVersion)
        .string("marketingVersion", marketingVersion)
        .string("build", build)
        .string("bundleId", bundleId)
        .strings("features", features)
        .string("displayName", displayName)
        .integer("inputPort", inputPort)
        .take();
}

AmbervaleHostInfo AmbervaleHostInfo::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleHostInfo");
    AmbervaleHostInfo info;
    info.protocolVersion = in.integer("protocolVersion");
    info.marketingVersion = in.string("marketingVersion");
    info.build = in.string("build");
    info.bundleId = in.string("bundleId");
    info.features = in.strings("features");
    info.displayName = in.optionalString("displayName");
    info.inputPort = in.optionalInteger("inputPort");
    return info;
}

}  // namespace velto
