#include <gtest/gtest.h>

#include "protocol/wire/AmbervaleHostInfo.hpp"
#include "protocol/wire/AmbervaleUSBClientShare.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

const std::vector<std::string> kAllFeatures = {
    "scripts", "mcp",     "skills",  "host-agent",        "automations",   "mac-apps",     "ports",
    "simulators", "stream", "usb-client-shares", "signing", "input-channel", "durable-shell"};

TEST(AmbervaleHostInfo, CurrentWithInputPort) {
    AmbervaleBundleInfo bundle{"com.example.Host",
                               Json{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"},
                                    {"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Plain"}}};
    auto info = AmbervaleHostInfo::current(27824, bundle);
    auto j = info.toJSON();
    EXPECT_EQ(j, parseJSON(R"({"protocolVersion":2,"marketingVersion":"1.2.3","build":"45",
        "bundleId":"com.example.Host","displayName":"Shown","inputPort":27824,
        "features":["scripts","mcp","skills","host-agent","automations","mac-apps","ports","simulators",
                    "stream","usb-client-shares","signing","input-channel","durable-shell"]})"));
    EXPECT_EQ(info.features, kAllFeatures);
    EXPECT_FALSE(AmbervaleHostInfo::current(std::nullopt, bundle).toJSON().contains("inputPort"));
}

TEST(AmbervaleHostInfo, BundleFallbacks) {
    struct Case {
        AmbervaleBundleInfo bundle;
        std::string version, build, bundleId;
        std::optional<std::string> displayName;
    };
    const Case cases[] = {
        {AmbervaleBundleInfo{std::nullopt, Json::object()}, "0", "0", "com.orrinvaldmark.VeltoMacAmbervale",
         std::nullopt},
        {AmbervaleBundleInfo{"id", Json{{"CFBundleName", "Plain"}}}, "0", "0", "id", "Plain"},
        {AmbervaleBundleInfo{"id", Json{{"CFBundleShortVersionString", 3}, {"CFBundleVersion", true},
                                        {"CFBundleDisplayName", 7}, {"CFBundleName", "Plain"}}},
         "0", "0", "id", "Plain"},
        {AmbervaleBundleInfo{"id", Json{{"CFBundleName", nullptr}}}, "0", "0", "id", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = AmbervaleHostInfo::current(std::nullopt, c.bundle);
        EXPECT_EQ(info.marketingVersion, c.version);
        EXPECT_EQ(info.build, c.build);
        EXPECT_EQ(info.bundleId, c.bundleId);
        EXPECT_EQ(info.displayName, c.displayName);
        EXPECT_EQ(info.protocolVersion, 2);
    }
}

TEST(AmbervaleHostInfo, ThisBuildDescribesItself) {
    auto info = AmbervaleHostInfo::current(std::nullopt);
    EXPECT_NE(info.marketingVersion, "0");
    EXPECT_EQ(info.bundleId, "com.orrinvaldmark.VeltoMacAmbervale");
}

TEST(AmbervaleHostInfo, LegacyFallback) {
    auto legacy = AmbervaleHostInfo::legacyFallback();
    EXPECT_EQ(legacy.toJSON(), parseJSON(R"J({"protocolVersion":1,"marketingVersion":"unknown","build":"0",
        "bundleId":"com.orrinvaldmark.VeltoMacAmbervale","displayName":"Mac Ambervale (older)",
        "features":["scripts","host-agent","automations","mac-apps","ports","simulators","stream",
                    "usb-client-shares","signing"]})J"));
    EXPECT_FALSE(legacy.supports(AmbervaleHostFeature::mcp));
    EXPECT_FALSE(legacy.supports(AmbervaleHostFeature::inputChannel));
    EXPECT_TRUE(legacy.supports(AmbervaleHostFeature::signing));
}

TEST(AmbervaleHostInfo, UnknownFeatureNamesAreKept) {
    auto info = AmbervaleHostInfo::fromJSON(parseJSON(R"({"protocolVersion":3,"marketingVersion":"9",
        "build":"1","bundleId":"b","features":["teleport","ports"],"displayName":null,"extra":1})"));
    EXPECT_EQ(info.features, (std::vector<std::string>{"teleport", "ports"}));
    EXPECT_FALSE(info.displayName);
    EXPECT_TRUE(info.supports(AmbervaleHostFeature::ports));
    for (auto feature : kAmbervaleHostFeatures.allCases()) {
        if (feature != AmbervaleHostFeature::ports) {
            EXPECT_FALSE(info.supports(feature)) << rawValue(feature);
        }
    }
    EXPECT_FALSE(parseAmbervaleHostFeature("teleport"));
    EXPECT_FALSE(parseAmbervaleHostFeature("Host-Agent"));
    EXPECT_EQ(parseAmbervaleHostFeature("host-agent"), AmbervaleHostFeature::hostAgent);
}

TEST(AmbervaleHostInfo, RequiredKeysAndTypes) {
    const char* bad[] = {
        R"({"marketingVersion":"1","build":"1","bundleId":"b","features":[]})",
        R"({"protocolVersion":2,"build":"1","bundleId":"b","features":[]})",
        R"({"protocolVersion":2,"marketingVersion":"1","bundleId":"b","features":[]})",
        R"({"protocolVersion":2,"marketingVersion":"1","build":"1","features":[]})",
        R"({"protocolVersion":2,"marketingVersion":"1","build":"1","bundleId":"b"})",
        R"({"protocolVersion":2,"marketingVersion":"1","build":"1","bundleId":"b","features":[1]})",
        R"({"protocolVersion":2,"marketingVersion":"1","build":"1","bundleId":"b","features":"x"})",
        R"({"protocolVersion":"2","marketingVersion":"1","build":"1","bundleId":"b","features":[]})",
        R"({"protocolVersion":2,"marketingVersion":"1","build":"1","bundleId":"b","features":[],"inputPort":"1"})",
    };
    for (const char* text : bad) EXPECT_THROW(AmbervaleHostInfo::fromJSON(parseJSON(text)), DecodingError) << text;
}

TEST(AmbervaleUSBClientShare, OptionalFieldsAbsentStayAbsent) {
    auto share = AmbervaleUSBClientShare::fromJSON(
        parseJSON(R"({"id":"s1","kind":"adb","name":"Pixel","macPort":5037,"detail":null})"));
    EXPECT_FALSE(share.detail);
    EXPECT_FALSE(share.clientLabel);
    EXPECT_EQ(share.toJSON(), parseJSON(R"({"id":"s1","kind":"adb","name":"Pixel","macPort":5037})"));
    AmbervaleUSBClientShare full{"s2", "serial", "tty", 7000, "usb-serial", "iPad"};
    EXPECT_EQ(AmbervaleUSBClientShare::fromJSON(full.toJSON()), full);
    EXPECT_THROW(AmbervaleUSBClientShare::fromJSON(parseJSON(R"({"id":"s","kind":"adb","name":"n"})")),
                 DecodingError);
}

}  // namespace
}  // namespace velto
