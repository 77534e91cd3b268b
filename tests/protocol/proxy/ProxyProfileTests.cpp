#include "protocol/proxy/ProxyProfile.hpp"

#include <gtest/gtest.h>

#include "protocol/cloud/CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullProxyProfile =
    R"({"id":"prof-1","managedBy":"quillmere","label":"Office","updatedAt":"2025-03-04T05:06:07.5+01:00",)"
    R"("enabled":true,"mode":"explicit","pacUrl":"https://proxy.example.org/proxy.pac",)"
    R"("socks5":{"host":"socks.example.org","port":1080},"http":{"host":"http.example.org","port":3128},)"
    R"("bypass":["*.internal","10.0.0.0/8"],"credentialRef":"cred-1"})";

TEST(ProxyProfile, KeyRules) {
    const std::vector<std::string> required{"id", "managedBy", "label", "updatedAt", "enabled", "mode"};
    const std::vector<std::string> optional{"pacUrl", "socks5", "http", "credentialRef"};
    test::expectRoundTrip<ProxyProfile>(kFullProxyProfile);
    test::expectRequiredKeys<ProxyProfile>(kFullProxyProfile, required);
    test::expectOptionalKeys<ProxyProfile>(kFullProxyProfile, optional);
    test::expectOptionalListKeys<ProxyProfile>(kFullProxyProfile, {"bypass"});
    test::expectKeysMatchedExactly<ProxyProfile>(kFullProxyProfile, required,
                                                 {"pacUrl", "socks5", "http", "credentialRef", "bypass"});
}

TEST(ProxyProfile, EndpointsNeedHostAndPortButNoRange) {
    const char* endpoint = R"({"host":"h","port":1080})";
    test::expectRoundTrip<ProxyProfile::ProxyEndpoint>(endpoint);
    test::expectRequiredKeys<ProxyProfile::ProxyEndpoint>(endpoint, {"host", "port"});
    Json json = parseJSON(kFullProxyProfile);
    json["socks5"]["port"] = 99999;
    json["http"]["port"] = -1;
    const ProxyProfile profile = ProxyProfile::fromJSON(json);
    EXPECT_EQ(profile.socks5->port, 99999);
    EXPECT_EQ(profile.http->port, -1);
    json["http"].erase("host");
    EXPECT_THROW(ProxyProfile::fromJSON(json), DecodingError);
}

TEST(ProxyProfile, AnUnknownModeStillDecodes) {
    Json json = parseJSON(kFullProxyProfile);
    json["mode"] = "PAC";
    EXPECT_EQ(ProxyProfile::fromJSON(json).mode, "PAC");
}

}  // namespace
}  // namespace velto
