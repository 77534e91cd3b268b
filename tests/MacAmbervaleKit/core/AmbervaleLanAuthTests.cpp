#include "MacAmbervaleKit/core/AmbervaleLanAuth.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velto {
namespace {

const AmbervaleLanAuth::VerifyPIN kAccepts1234 = [](const std::string& pin) { return pin == "1234"; };

TEST(AmbervaleLanAuthTests, ExactlyTheReadOnlyMethodsAreOpen) {
    std::set<std::string> open;
    for (auto method : kAmbervaleRPCMethods.allCases()) {
        if (AmbervaleLanAuth::isOpen(method)) open.insert(std::string(rawValue(method)));
    }
    EXPECT_EQ(open, (std::set<std::string>{"ping", "ambervale.info", "simulators.list", "stream.info", "ports.list",
                                           "mac.apps.list", "mac.windows.list", "mac.displays.list",
                                           "mac.stream.getTarget", "automations.list", "scripts.list", "mcp.list",
                                           "skills.list", "usb.clientShares.list", "signing.status"}));
}

TEST(AmbervaleLanAuthTests, ATicketOrAVerifiedPINAdmitsTheRest) {
    struct Case {
        AmbervaleRPCMethod method;
        bool hasTicket;
        std::optional<std::string> pin;
        bool withCheck;
        bool allowed;
    };
    const std::vector<Case> cases{
        {AmbervaleRPCMethod::ping, false, std::nullopt, false, true},
        {AmbervaleRPCMethod::simulatorsBoot, true, std::nullopt, false, true},
        {AmbervaleRPCMethod::simulatorsBoot, false, "1234", true, true},
        {AmbervaleRPCMethod::simulatorsBoot, false, "1234", false, false},
        {AmbervaleRPCMethod::simulatorsBoot, false, "4321", true, false},
        {AmbervaleRPCMethod::simulatorsBoot, false, "", true, false},
        {AmbervaleRPCMethod::simulatorsBoot, false, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        const auto check = c.withCheck ? kAccepts1234 : AmbervaleLanAuth::VerifyPIN{};
        EXPECT_EQ(AmbervaleLanAuth::allows(c.method, c.hasTicket, c.pin, check), c.allowed)
            << rawValue(c.method) << " ticket=" << c.hasTicket << " pin=" << c.pin.value_or("<none>");
    }
}

TEST(AmbervaleLanAuthTests, TheInputChannelHasNoOpenRequests) {
    EXPECT_FALSE(AmbervaleLanAuth::allowsInput(false, std::nullopt, kAccepts1234));
    EXPECT_FALSE(AmbervaleLanAuth::allowsInput(false, "", [](const std::string&) { return true; }));
    EXPECT_TRUE(AmbervaleLanAuth::allowsInput(false, "1234", kAccepts1234));
    EXPECT_TRUE(AmbervaleLanAuth::allowsInput(true, std::nullopt, {}));
}

}  // namespace
}  // namespace velto
