#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "protocol/http/HTTPClient.hpp"
#include "protocol/http/ThisComputerAddress.hpp"
#include "tests/support/ModelStandIn.hpp"

namespace velto {
namespace {

using test::ModelStandIn;

// The numeric addresses of this computer's interfaces, loopback included.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text,
                        sizeof text);
        } else {
            continue;
        }
        addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

TEST(ThisComputerAddress, LoopbackUnspecifiedLinkLocalAndMappedFormsAreThisComputer) {
    for (const char* address : {"127.0.0.1", "127.1.2.3", "127.255.255.254", "::1", "::ffff:127.0.0.1",
                                "::ffff:127.9.9.9", "::127.0.0.1", "0.0.0.0", "0.1.2.3", "::", "::ffff:0.0.0.0",
                                "169.254.0.1", "169.254.169.254", "::ffff:169.254.1.1", "fe80::1", "febf::1"}) {
        EXPECT_TRUE(ThisComputerAddress::contains(std::string_view(address))) << address;
    }
}

TEST(ThisComputerAddress, AddressesOfOtherComputersAreNot) {
    for (const char* address : {"8.8.8.8", "93.184.216.34", "128.0.0.1", "126.255.255.255", "169.253.255.255",
                                "169.255.0.1", "2001:db8::1", "::ffff:8.8.8.8", "fec0::1", "ff02::1"}) {
        EXPECT_FALSE(ThisComputerAddress::contains(std::string_view(address))) << address;
    }
    EXPECT_FALSE(ThisComputerAddress::contains(std::string_view("not an address")));
}

TEST(ThisComputerAddress, EveryAddressOfThisComputersInterfacesIsThisComputer) {
    const auto addresses = interfaceAddresses();
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
        EXPECT_TRUE(ThisComputerAddress::contains(std::string_view(address))) << address;
        if (address.find(':') == std::string::npos) {
            EXPECT_TRUE(ThisComputerAddress::contains(std::string_view("::ffff:" + address))) << address;
        }
    }
}

TEST(ThisComputerAddress, ANameIsCheckedByEveryAddressItResolvesTo) {
    EXPECT_TRUE(ThisComputerAddress::firstLocalAddressOf("localhost").has_value());
    EXPECT_EQ(ThisComputerAddress::firstLocalAddressOf("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ThisComputerAddress::firstLocalAddressOf("::ffff:127.0.0.1"), "::ffff:127.0.0.1");
    EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("8.8.8.8").has_value());
    EXPECT_FALSE(ThisComputerAddress::firstLocalAddressOf("no-such-name.invalid").has_value());
}

HTTPRequest modelsRequest(const std::string& origin, bool otherComputersOnly) {
    HTTPRequest request;
    request.url = origin + "/models";
    request.otherComputersOnly = otherComputersOnly;
    return request;
}

std::string refusalOf(const HTTPClient& client, const HTTPRequest& request) {
    try {
        client.perform(request);
    } catch (const HTTPError& error) {
        return error.what();
    }
    return "answered";
}

// A request made for a teammate reaches no server on this computer, by
// address or by a name of it, and the server hears nothing of it.
TEST(ThisComputerAddress, ARequestForOtherComputersOnlyNeverReachesAServerHere) {
    ModelStandIn standIn;
    HTTPClient client;
    const std::string port = std::to_string(standIn.port());
    for (const std::string origin : {"http://127.0.0.1:" + port, "http://localhost:" + port,
                                     "http://[::ffff:127.0.0.1]:" + port, "http://127.1:" + port,
                                     "http://2130706433:" + port}) {
        const std::string refusal = refusalOf(client, modelsRequest(origin, true));
        EXPECT_EQ(refusal.rfind("Refused: ", 0), 0u) << origin << ": " << refusal;
        EXPECT_NE(refusal.find("is this computer"), std::string::npos) << refusal;
    }
    EXPECT_TRUE(standIn.requests().empty()) << standIn.requests().dump();
}

// The owner's request may use a server here; a teammate's request to the
// same place is refused though the owner's connection is kept alive for
// reuse, since the check is made on the connection's address every time.
TEST(ThisComputerAddress, AConnectionTheOwnerKeptIsNotReusedForATeammate) {
    ModelStandIn standIn;
    standIn.script(Json::array({{{"status", 200}, {"pieces", {"{}"}}}}));
    HTTPClient client;
    const HTTPResponse owners = client.perform(modelsRequest(standIn.origin(), false));
    EXPECT_EQ(owners.status, 200);
    const std::string refusal = refusalOf(client, modelsRequest(standIn.origin(), true));
    EXPECT_EQ(refusal.rfind("Refused: 127.0.0.1 is this computer", 0), 0u) << refusal;
    EXPECT_EQ(standIn.requests().size(), 1u) << standIn.requests().dump();
}

}  // namespace
}  // namespace velto
