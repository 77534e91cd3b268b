#include "MacAmbervaleKit/agent/AmbervaleAgentUSBMethods.hpp"

#include "ClientMethodsFixture.hpp"
#include "MacAmbervaleKit/isolation/ClientUSBShares.hpp"

namespace velto {
namespace {

class AmbervaleAgentUSBMethodsTests : public test::ClientMethodsFixture {
protected:
    void routeMethods(AmbervaleAgentServer& s) override {
        s.methodServices.usbShares = &shares;
    }

    test::TempDir folder;
    ClientUSBShares shares{folder.path() / "ambervale-usb-env.sh"};
};

TEST_F(AmbervaleAgentUSBMethodsTests, AnnouncedSharesAreListedAndEnded) {
    const Json first = ask("usb.clientShares.announce",
                           {{"id", "d1"}, {"kind", "adb"}, {"name", "Pixel"}, {"macPort", "9000"}, {"clientLabel", "L"}});
    EXPECT_EQ(first["result"], (Json{{"id", "d1"}, {"kind", "adb"}, {"name", "Pixel"}, {"macPort", 9000}, {"clientLabel", "L"}}));
    ask("usb.clientShares.announce", {{"id", "d1"}, {"kind", "serial"}, {"name", "Uno"}, {"macPort", 9001}});
    const Json listed = ask("usb.clientShares.list", nullptr, nullptr);
    ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["result"][0]["name"], "Uno");
    EXPECT_NE(test::readFile(shares.usbEnvScriptURL()).find("# serial Uno: nc 127.0.0.1 9001"), std::string::npos);

    EXPECT_EQ(ask("usb.clientShares.end", {{"id", "d1"}})["result"], true);
    EXPECT_TRUE(ask("usb.clientShares.list", nullptr, nullptr)["result"].empty());
}

TEST_F(AmbervaleAgentUSBMethodsTests, PortsAreWholeNumbersOneThroughTheLastTCPPort) {
    for (const Json& port : {Json(1), Json(65535), Json(5037.0), Json("65535")}) {
        const Json reply = ask("usb.clientShares.announce", {{"id", "d"}, {"kind", "adb"}, {"name", "n"}, {"macPort", port}});
        EXPECT_EQ(reply["result"]["macPort"], port.is_string() ? Json(65535) : Json(port.get<std::int64_t>())) << port;
    }
}

TEST_F(AmbervaleAgentUSBMethodsTests, IncompleteAnnouncementsAreRefused) {
    const Json complete{{"id", "d"}, {"kind", "adb"}, {"name", "n"}, {"macPort", 1}};
    const std::vector<std::pair<std::string, Json>> broken{
        {"id", ""},          {"kind", nullptr},   {"name", 3},           {"macPort", 0},
        {"macPort", -1},     {"macPort", "x"},    {"macPort", 65536},    {"macPort", 99999999999},
        {"macPort", 1.5},    {"macPort", "1.5"},  {"macPort", "70000"},  {"macPort", nullptr}};
    for (const auto& [key, value] : broken) {
        Json params = complete;
        params[key] = value;
        EXPECT_EQ(errorText(ask("usb.clientShares.announce", params)),
                  "usb.clientShares.announce requires id, kind, name, macPort")
            << params.dump();
    }
    EXPECT_EQ(errorText(ask("usb.clientShares.end", {{"id", ""}})), "usb.clientShares.end requires params.id");
    EXPECT_TRUE(shares.listUSBShares().empty());
}

}  // namespace
}  // namespace velto
