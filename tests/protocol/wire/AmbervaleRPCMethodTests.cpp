#include <gtest/gtest.h>

#include <set>

#include "protocol/wire/AmbervaleRPCMethod.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

TEST(AmbervaleRPCMethod, NumbersAndNamesAreFixed) {
    EXPECT_EQ(kAmbervaleRPCMethods.size(), 56u);
    EXPECT_EQ(parseAmbervaleRPCMethod("ping"), AmbervaleRPCMethod::ping);
    EXPECT_EQ(static_cast<int>(*parseAmbervaleRPCMethod("ping")), 0);
    EXPECT_EQ(static_cast<int>(*parseAmbervaleRPCMethod("signing.remove")), 55);
    EXPECT_EQ(static_cast<int>(AmbervaleRPCMethod::sessionHello), 50);
    EXPECT_EQ(rawValue(AmbervaleRPCMethod::usbClientSharesAnnounce), "usb.clientShares.announce");
    EXPECT_EQ(rawValue(AmbervaleRPCMethod::signingImportP12), "signing.importP12");
    EXPECT_EQ(rawValue(AmbervaleRPCMethod::simulatorsCloseWindow), "simulators.closeWindow");
}

// The case name is the raw name without dots, each following letter upper-cased.
std::string caseNameOf(std::string_view raw) {
    std::string out;
    bool upper = false;
    for (char c : raw) {
        if (c == '.') {
            upper = true;
            continue;
        }
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

TEST(AmbervaleRPCMethod, EveryCaseRoundTripsInOrderAndNamesAreUnique) {
    std::set<std::string_view> names;
    int expected = 0;
    for (auto method : kAmbervaleRPCMethods.allCases()) {
        EXPECT_EQ(static_cast<int>(method), expected++);
        auto raw = rawValue(method);
        EXPECT_EQ(parseAmbervaleRPCMethod(raw), method) << raw;
        EXPECT_EQ(kAmbervaleRPCMethods.fromJSON(kAmbervaleRPCMethods.toJSON(method)), method);
        EXPECT_TRUE(names.insert(raw).second) << "duplicate " << raw;
    }
    // A few case names checked against the enumerators they must match.
    EXPECT_EQ(caseNameOf(rawValue(AmbervaleRPCMethod::macStreamSetTarget)), "macStreamSetTarget");
    EXPECT_EQ(caseNameOf(rawValue(AmbervaleRPCMethod::agentHostCancel)), "agentHostCancel");
}

TEST(AmbervaleRPCMethod, ParsingIsExact) {
    for (const char* text : {"Ping", " ping", "ping ", "simulators", "simulators.", "", "SIGNING.REMOVE",
                             "mac.apps", "usb.clientshares.list"}) {
        EXPECT_FALSE(parseAmbervaleRPCMethod(text)) << '"' << text << '"';
    }
    EXPECT_THROW(kAmbervaleRPCMethods.fromJSON(Json("Ping")), DecodingError);
    EXPECT_THROW(kAmbervaleRPCMethods.fromJSON(Json(0)), DecodingError);
}

}  // namespace
}  // namespace velto
