#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <string>
#include <vector>

#include "FakeIGD.hpp"
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"
#include "UPnPDescriptions.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using test::FakeIGD;
using Strings = std::vector<std::string>;
using MapperError = UPnPPortMapper::MapperError;

constexpr const char* kSOAPOk = "<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>";

Json reply(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

std::string fault(const std::string& code, const std::string& description) {
    std::string detail;
    if (!code.empty()) detail += "<errorCode>" + code + "</errorCode>";
    if (!description.empty()) detail += "<errorDescription>" + description + "</errorDescription>";
    return "<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><detail><UPnPError>" + detail +
           "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

std::string externalIPReply(const std::string& address) {
    return "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>" + address +
           "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// A gateway that answers SSDP with its description, serves the version 1
// description and maps whatever it is asked to, unless a test scripts
// otherwise.
Json gatewayScript(Json http = Json::object()) {
    Json script = {{"ssdp", {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: {base}/rootDesc.xml\r\n\r\n"}},
                   {"http",
                    {{"GET /rootDesc.xml", {reply(200, test::kDescriptionV1)}},
                     {"POST /ctl/IPConn GetExternalIPAddress", {reply(200, externalIPReply("203.0.113.7"))}},
                     {"POST /ctl/IPConn AddPortMapping", {reply(200, kSOAPOk)}},
                     {"POST /ctl/IPConn DeletePortMapping", {reply(200, "")}}}}};
    for (auto& [route, replies] : http.items()) script["http"][route] = replies;
    return script;
}

// The mapper pointed at the stand-in: its "multicast" search goes to the
// stand-in's SSDP port on loopback and ends after a short wait.
UPnPPortMapper::Options optionsFor(const FakeIGD& igd) {
    UPnPPortMapper::Options options;
    options.localAddress = [] { return std::optional<std::string>("192.168.1.20"); };
    options.defaultGateway = [] { return std::optional<std::string>(); };
    options.multicastGroup = "127.0.0.1";
    options.ssdpPort = igd.ssdpPort();
    options.probePorts = {igd.httpPort()};
    options.multicastTimeout = 0.3;
    options.unicastTimeout = 0.3;
    return options;
}

const std::vector<UPnPPortMapper::PortRequest> kServices = {{2222, "ssh"}, {27821, "agent"}, {27822, "media"}};

std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(UPnPPortMapperFakeIGD, MapsEachServiceAndRemovesThemAgain) {
    FakeIGD igd(gatewayScript());
    test::LogCapture log;
    UPnPPortMapper mapper(optionsFor(igd));

    const auto session = mapper.mapPortsNow(kServices, std::nullopt);

    const IUPnPPortMapper::Session expected{"203.0.113.7",
                                            "127.0.0.1",
                                            {{2222, 2222, "Velto-ssh"},
                                             {27821, 27821, "Velto-agent"},
                                             {27822, 27822, "Velto-media"}}};
    EXPECT_EQ(session, expected);
    EXPECT_EQ(mapper.currentSession(), expected);
    EXPECT_EQ(igd.actions(), (Strings{"GetExternalIPAddress", "AddPortMapping", "AddPortMapping", "AddPortMapping"}));
    const Json first = igd.received("http").at(2);
    EXPECT_EQ(first.at("headers").at("soapaction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(first.at("headers").at("content-type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(first.at("body"), UPnPPortMapper::envelope(UPnPPortMapper::addPortMappingElement(
                                    "urn:schemas-upnp-org:service:WANIPConnection:1", 2222, 2222, "Velto-ssh",
                                    "192.168.1.20")));
    // Every search target went out, in the table's order.
    const auto searches = igd.received("ssdp");
    ASSERT_GE(searches.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(searches[i].at("text"), UPnPPortMapper::mSearchMessage("127.0.0.1:" + std::to_string(igd.ssdpPort()),
                                                                          UPnPPortMapper::searchTargets()[i]));
    }

    mapper.unmapAllNow();
    EXPECT_EQ(mapper.currentSession(), std::nullopt);
    EXPECT_EQ(igd.actions().size(), 7u);
    EXPECT_EQ(igd.received("http").back().at("body"),
              UPnPPortMapper::envelope(UPnPPortMapper::deletePortMappingElement(
                  "urn:schemas-upnp-org:service:WANIPConnection:1", 27822)));
    const std::string text = log.text();
    EXPECT_NE(text.find("UPnP mapped 27821/tcp \u2192 192.168.1.20:27821 (agent)"), std::string::npos);
    EXPECT_NE(text.find("UPnP gateway " + igd.base() + "/rootDesc.xml control=" + igd.base() + "/ctl/IPConn"),
              std::string::npos);
    EXPECT_NE(text.find("UPnP removed 2222/tcp"), std::string::npos);
}

TEST(UPnPPortMapperFakeIGD, AConflictDeletesThePortAndAddsItAgain) {
    FakeIGD igd(gatewayScript(
        {{"POST /ctl/IPConn AddPortMapping",
          {reply(500, fault("718", "ConflictInMappingEntry")), reply(200, kSOAPOk)}}}));
    UPnPPortMapper mapper(optionsFor(igd));

    const auto session = mapper.mapPortsNow({{2222, "ssh"}}, std::nullopt);

    EXPECT_EQ(session.mappings.size(), 1u);
    EXPECT_EQ(igd.actions(), (Strings{"GetExternalIPAddress", "AddPortMapping", "DeletePortMapping", "AddPortMapping"}));
}

TEST(UPnPPortMapperFakeIGD, RefusalsGiveTheTextsTheUserSees) {
    struct Case {
        std::string name;
        Json http;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"501", {{"POST /ctl/IPConn AddPortMapping", {reply(500, fault("501", "ActionFailed"))}}},
         "Router rejected mapping: ActionFailed"},
        {"no code", {{"POST /ctl/IPConn AddPortMapping", {reply(500, fault("", ""))}}},
         "Router rejected mapping: unknown"},
        {"conflict twice",
         {{"POST /ctl/IPConn AddPortMapping", {reply(500, fault("718", "ConflictInMappingEntry")),
                                               reply(500, fault("718", "OnlyPermanentLeasesSupported"))}}},
         "Router rejected mapping: OnlyPermanentLeasesSupported"},
        {"empty 500", {{"POST /ctl/IPConn AddPortMapping", {reply(500, "")}}}, "UPnP error: HTTP 500"},
        {"no address", {{"POST /ctl/IPConn GetExternalIPAddress", {reply(200, "<s:Envelope/>")}}},
         "UPnP error: No external IP in response"},
        {"no WAN service", {{"GET /rootDesc.xml", {reply(200, "<root><serviceList/></root>")}}},
         "UPnP error: UPnP error: No WANIPConnection in device description"},
    };
    for (const auto& c : cases) {
        FakeIGD igd(gatewayScript(c.http));
        UPnPPortMapper mapper(optionsFor(igd));
        EXPECT_EQ(errorOf([&] { mapper.mapPortsNow({{2222, "ssh"}}, std::nullopt); }), c.message) << c.name;
        EXPECT_EQ(mapper.currentSession(), std::nullopt) << c.name;
    }
}

TEST(UPnPPortMapperFakeIGD, AFailurePartWayDeletesTheMappingsAlreadyMade) {
    FakeIGD igd(gatewayScript({{"POST /ctl/IPConn AddPortMapping",
                                {reply(200, kSOAPOk), reply(200, kSOAPOk), reply(500, fault("501", "ActionFailed"))}}}));
    UPnPPortMapper mapper(optionsFor(igd));

    EXPECT_EQ(errorOf([&] { mapper.mapPortsNow(kServices, std::nullopt); }), "Router rejected mapping: ActionFailed");

    EXPECT_EQ(igd.actions(), (Strings{"GetExternalIPAddress", "AddPortMapping", "AddPortMapping", "AddPortMapping",
                                      "DeletePortMapping", "DeletePortMapping"}));
    const auto requests = igd.received("http");
    EXPECT_NE(requests[5].at("body").get<std::string>().find("<NewExternalPort>2222<"), std::string::npos);
    EXPECT_NE(requests[6].at("body").get<std::string>().find("<NewExternalPort>27821<"), std::string::npos);
    EXPECT_EQ(mapper.currentSession(), std::nullopt);
}

TEST(UPnPPortMapperFakeIGD, APrefixedOrCarrierGradeAddressIsReadAndWarnedAbout) {
    FakeIGD igd(gatewayScript(
        {{"POST /ctl/IPConn GetExternalIPAddress",
          {reply(200, "<s:Envelope><u:R><m:NewExternalIPAddress>100.64.3.4</m:NewExternalIPAddress></u:R>")}}}));
    test::LogCapture log;
    UPnPPortMapper mapper(optionsFor(igd));

    const auto session = mapper.mapPortsNow({}, std::nullopt);

    EXPECT_EQ(session.publicIP, "100.64.3.4");
    EXPECT_TRUE(session.mappings.empty());
    EXPECT_EQ(mapper.currentSession(), std::nullopt);
    EXPECT_TRUE(log.contains("UPnP external IP 100.64.3.4 looks private/CGNAT \u2014 mapping may work only on LAN, "
                             "not the public internet"));
}

TEST(UPnPPortMapperFakeIGD, AFailedRemovalIsLoggedAndTheRestGoOn) {
    std::optional<FakeIGD> igd(std::in_place, gatewayScript());
    test::LogCapture log;
    UPnPPortMapper mapper(optionsFor(*igd));
    mapper.mapPortsNow(kServices, std::nullopt);
    igd.reset();  // the gateway goes away: every removal fails

    mapper.unmapAllNow();

    const std::string text = log.text();
    for (const char* port : {"2222", "27821", "27822"}) {
        EXPECT_NE(text.find(std::string("UPnP delete ") + port + " failed: "), std::string::npos) << port;
    }
    EXPECT_NE(text.find(" host=192.168.1.20"), std::string::npos);
    EXPECT_EQ(mapper.currentSession(), std::nullopt);
}

TEST(UPnPPortMapperFakeIGD, UnicastSearchAndThenTheProbeFindTheGateway) {
    FakeIGD igd(gatewayScript());
    test::LogCapture log;
    FakeIGD deaf(Json{{"http", Json::object()}});  // takes every search, answers none
    {
        // Multicast reaches nothing; the search sent to the router does.
        auto options = optionsFor(igd);
        options.multicastGroup = "127.0.0.2";
        options.defaultGateway = [] { return std::optional<std::string>("127.0.0.1"); };
        UPnPPortMapper mapper(options);
        EXPECT_EQ(mapper.discoverGateway().controlURL, igd.base() + "/ctl/IPConn");
        EXPECT_TRUE(log.contains("UPnP SSDP unicast\u2192127.0.0.1 locations=1"));
    }
    {
        // No search is answered; the probe of the router's well-known paths is.
        FakeIGD silent(gatewayScript());
        auto options = optionsFor(silent);
        options.ssdpPort = deaf.ssdpPort();
        options.defaultGateway = [] { return std::optional<std::string>("127.0.0.1"); };
        UPnPPortMapper mapper(options);
        EXPECT_EQ(mapper.discoverGateway().controlURL, silent.base() + "/ctl/IPConn");
        EXPECT_TRUE(log.contains("UPnP HTTP probe locations=1"));
        std::size_t probes = 0;
        for (const Json& request : silent.received("http")) probes += request.at("method") == "GET";
        EXPECT_EQ(probes, UPnPPortMapper::probePaths().size() + 1);  // 13 probes, then the description
    }
}

TEST(UPnPPortMapperFakeIGD, NoAnswerAnywhereIsNoGateway) {
    FakeIGD igd(Json{{"http", Json::object()}});
    auto options = optionsFor(igd);
    options.localAddress = [] { return std::optional<std::string>("10.0"); };
    UPnPPortMapper mapper(options);
    EXPECT_EQ(errorOf([&] { mapper.mapPortsNow({{2222, "ssh"}}, "192.168.1.20"); }),
              MapperError::noGateway().what());
}

TEST(UPnPPortMapperFakeIGD, AnInternalClientMustBeDottedIPv4) {
    FakeIGD igd(gatewayScript());
    UPnPPortMapper mapper(optionsFor(igd));
    for (const char* address : {"192.168.1.20</NewInternalClient><x>", "fe80::1", "192.168.1"}) {
        EXPECT_EQ(errorOf([&] { mapper.mapPortsNow({{2222, "ssh"}}, std::string(address)); }),
                  "Couldn\u2019t determine this computer\u2019s LAN IP for UPnP.")
            << address;
    }
    EXPECT_TRUE(igd.received("http").empty());
}

TEST(UPnPPortMapperFakeIGD, TheAwaitedRequestsRunOnTheMappersThreadAndResumeOnTheCaller) {
    FakeIGD igd(gatewayScript());
    UPnPPortMapper mapper(optionsFor(igd));
    boost::asio::io_context context;
    // The context has nothing to run while the mapper's thread works; the
    // guard keeps it waiting for the resumption until the coroutine ends.
    auto guard = boost::asio::make_work_guard(context);
    std::size_t mapped = 0;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            const auto session = co_await mapper.mapPorts(kServices, std::nullopt);
            EXPECT_EQ(mapper.currentSession(), session);
            co_await mapper.unmapAll();
            mapped = session.mappings.size();
        },
        [&](std::exception_ptr error) {
            failure = error;
            guard.reset();
        });
    context.run();
    EXPECT_FALSE(failure);
    EXPECT_EQ(mapped, 3u);
    EXPECT_EQ(mapper.currentSession(), std::nullopt);
    EXPECT_EQ(igd.actions().size(), 7u);
}

}  // namespace
}  // namespace velto
