#include "protocol/cloud/CloudRelayAddress.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using Problem = CloudRelayAddressProblem;

CloudRelayAddressResult tunnel(const std::string& base) {
    const auto address = CloudRelayAddress::parse(base);
    if (!address) return Problem::notConfigured;
    return address->tunnelURL("tok.en-1", "dev-1", "mach-1");
}

CloudRelayAddressResult client(const std::string& base) {
    const auto address = CloudRelayAddress::parse(base);
    if (!address) return Problem::notConfigured;
    return address->clientURL();
}

TEST(CloudRelayAddress, BothEndsFromTheBaseAuthority) {
    const std::string query = "?access_token=tok.en-1&device_id=dev-1&machine_id=mach-1";
    struct Case {
        std::string base;
        CloudRelayAddressResult tunnel;
        CloudRelayAddressResult client;
    };
    const Case cases[] = {
        {"https://api.example.org", "wss://api.example.org/v1/relay/ws" + query,
         std::string("wss://api.example.org/v1/relay/client")},
        {"HTTPS://api.example.org:8443/prefix/v2?x=1", "wss://api.example.org:8443/v1/relay/ws" + query,
         std::string("wss://api.example.org:8443/v1/relay/client")},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/relay/ws" + query,
         std::string("ws://127.0.0.1:8080/v1/relay/client")},
        {"http://LocalHost:9000/base", "ws://LocalHost:9000/v1/relay/ws" + query,
         std::string("ws://LocalHost:9000/v1/relay/client")},
        {"http://[::1]:9000", "ws://[::1]:9000/v1/relay/ws" + query, std::string("ws://[::1]:9000/v1/relay/client")},
        {"https://user@api.example.org", "wss://user@api.example.org/v1/relay/ws" + query,
         std::string("wss://user@api.example.org/v1/relay/client")},
        {"https://api.example.org/#top", "wss://api.example.org/v1/relay/ws" + query,
         std::string("wss://api.example.org/v1/relay/client")},
        // Only https earns "wss"; anything else is allowed only to this machine.
        {"http://api.example.org", Problem::insecureURL, Problem::insecureURL},
        {"ftp://127.0.0.1", std::string("ws://127.0.0.1/v1/relay/ws") + query,
         std::string("ws://127.0.0.1/v1/relay/client")},
        {"http://127.0.0.2", Problem::insecureURL, Problem::insecureURL},
        {"http://localhost@api.example.org", Problem::insecureURL, Problem::insecureURL},
        {"api.example.org", Problem::notConfigured, Problem::notConfigured},
        {"https://", Problem::notConfigured, Problem::notConfigured},
        {"https://exa mple.org", Problem::notConfigured, Problem::notConfigured},
        {"", Problem::notConfigured, Problem::notConfigured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(tunnel(c.base), c.tunnel);
        EXPECT_EQ(client(c.base), c.client);
    }
}

TEST(CloudRelayAddress, QueryValuesCannotAddOrEndItems) {
    const auto address = CloudRelayAddress::parse("https://api.example.org");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->tunnelURL("a+b/c=", "d&machine_id=evil#x", "m 1?"),
              CloudRelayAddressResult("wss://api.example.org/v1/relay/ws?access_token=a%2Bb%2Fc%3D"
                                      "&device_id=d%26machine_id%3Devil%23x&machine_id=m%201%3F"));
}

TEST(URLQueryValue, EncodesAllButTheUnreservedBytes) {
    EXPECT_EQ(urlQueryValue("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(urlQueryValue(" %&=+#\n"), "%20%25%26%3D%2B%23%0A");
    EXPECT_EQ(urlQueryValue("ã"), "%C3%A3");
    EXPECT_EQ(urlQueryValue(""), "");
}

}  // namespace
}  // namespace velto
