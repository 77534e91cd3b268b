#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacAmbervaleKit/reach/IPv4AddressRanges.hpp"
#include "MacAmbervaleKit/reach/UPnPPortMapper.hpp"
#include "UPnPDescriptions.hpp"

namespace velto {
namespace {

using M = UPnPPortMapper;
using Strings = std::vector<std::string>;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

HTTPURL url(const std::string& text) { return *HTTPURL::parse(text); }

TEST(UPnPPortMapperText, LocationIsTheFirstLocationLineOfADatagram) {
    struct Case {
        std::string datagram;
        std::optional<std::string> location;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
         "http://192.168.1.1:5000/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\nLocation:\thttp://10.0.0.1/igd.xml \r\n", "http://10.0.0.1/igd.xml"},
        {"HTTP/1.1 200 OK\nlocation:http://10.0.0.1:80/d.xml\n", "http://10.0.0.1:80/d.xml"},
        // A blank before the colon is another header name.
        {"HTTP/1.1 200 OK\r\nLOCATION : http://10.0.0.1/igd.xml\r\n", std::nullopt},
        // The first location line decides, even when a later one would parse.
        {"LOCATION: not a url\r\nLOCATION: http://10.0.0.1/igd.xml\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(M::parseLocation(c.datagram), c.location) << c.datagram;
}

TEST(UPnPPortMapperText, CandidateHostsPutTheGatewayFirstAndSkipTheLocalAddress) {
    EXPECT_EQ(M::candidateHosts("10.0.0.5", std::nullopt), (Strings{"10.0.0.1", "10.0.0.254", "10.0.0.0"}));
    EXPECT_EQ(M::candidateHosts("192.168.1.1", "192.168.1.254"), (Strings{"192.168.1.254", "192.168.1.0"}));
    EXPECT_EQ(M::candidateHosts("10.1..2.3", std::nullopt), (Strings{"10.1.2.1", "10.1.2.254", "10.1.2.0"}));
    EXPECT_EQ(M::candidateHosts("10.0.5", "10.0.5.1"), std::nullopt);
    EXPECT_EQ(M::candidateHosts("fe80::1", std::nullopt), std::nullopt);
}

TEST(UPnPPortMapperText, NamespacePrefixesLeaveStartAndEndTags) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<s:Body><u:X/></s:Body>", "<Body><X/></Body>"},
        {"</u:GetExternalIPAddressResponse>", "</GetExternalIPAddressResponse>"},
        {"<a:b:c>", "<b:c>"},
        {"<x xmlns:u=\"y\">", "<x xmlns:u=\"y\">"},
        {"<:x>< s:y>", "<:x>< s:y>"},
        {"<<p.q-r_1:z>", "<<z>"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(M::stripNamespacePrefixes(in), out) << in;
}

TEST(UPnPPortMapperText, TagValuesAreTrimmedAndNeedBothTagsInOrder) {
    EXPECT_EQ(M::xmlTagValue("<A> 1.2.3.4\n</A>", "a"), "1.2.3.4");
    EXPECT_EQ(M::xmlTagValue("<a></a>", "a"), "");
    EXPECT_EQ(M::xmlTagValue("</a>x<a>", "a"), std::nullopt);
    EXPECT_EQ(M::xmlTagValue("<a>x", "a"), std::nullopt);
    EXPECT_EQ(M::xmlTagValue("<a>x</a><a>y</a>", "a"), "x");
}

TEST(UPnPPortMapperText, DescriptionsNameTheBestWANServiceOnTheirOwnHost) {
    const std::string base = "http://192.168.1.1:5000";
    const HTTPURL location = url(base + "/rootDesc.xml");
    struct Case {
        std::string name, body;
        UPnPPortMapper::Gateway gateway;
    };
    const std::vector<Case> cases = {
        {"v1 over PPP", test::kDescriptionV1, {base + "/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1"}},
        {"v2 prefixed", replaced(test::kDescriptionV2Prefixed, "{base}", base),
         {base + "/ctl/v2", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
        {"URLBase", "<URLBase>http://192.168.1.1:49000/</URLBase><serviceType>urn:schemas-upnp-org:service:"
                    "WANIPConnection:1</serviceType><controlURL>upnp/ctl</controlURL></service>",
         {"http://192.168.1.1:49000/upnp/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"}},
        {"fallback IP", "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:4</serviceType>"
                        "<controlURL>/c4</controlURL></service>",
         {base + "/c4", "urn:schemas-upnp-org:service:WANIPConnection:1"}},
        {"fallback PPP", "<service><serviceType>urn:x:WANPPPConnection:9</serviceType><controlURL>/p9</controlURL>"
                         "</service>",
         {base + "/p9", "urn:schemas-upnp-org:service:WANPPPConnection:1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(M::gatewayFromDescription(c.body, location), c.gateway) << c.name;
}

TEST(UPnPPortMapperText, AControlURLOffTheDescriptionsHostOrNotHTTPIsRefused) {
    const HTTPURL location = url("http://192.168.1.1:5000/rootDesc.xml");
    const std::string service = "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>";
    for (const std::string& body : {
             service + "<controlURL>http://203.0.113.9/ctl</controlURL>",
             service + "<controlURL>https://192.168.1.1/ctl</controlURL>",
             "<URLBase>http://10.9.9.9/</URLBase>" + service + "<controlURL>ctl</controlURL>",
             std::string("<serviceList></serviceList>"),
         }) {
        try {
            M::gatewayFromDescription(body, location);
            ADD_FAILURE() << body;
        } catch (const UPnPPortMapper::MapperError& error) {
            EXPECT_STREQ(error.what(), "UPnP error: No WANIPConnection in device description");
        }
    }
}

TEST(UPnPPortMapperText, ServiceBlocksEndAtTheirClosingTag) {
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    EXPECT_EQ(M::controlURLForService("<serviceType>" + type + "</serviceType></service><controlURL>/x</controlURL>",
                                      type),
              std::nullopt);
    EXPECT_EQ(M::controlURLForService("<serviceType>" + type + "</serviceType><controlURL>/x</controlURL>", type),
              "/x");
    EXPECT_EQ(M::controlURLForService("<serviceType> " + type + "</serviceType><controlURL>/x</controlURL>", type),
              std::nullopt);
    EXPECT_EQ(M::anyWANControlURL("<service>WANIPConnection</service><service>WANPPPConnection<controlURL>/p"
                                  "</controlURL></service>"),
              "/p");
    EXPECT_EQ(M::anyWANControlURL("<service>WANIPConnection<controlURL>/p</controlURL>"), std::nullopt);
}

TEST(UPnPPortMapperText, RepliesGiveTheAddressOrTheFaultText) {
    EXPECT_EQ(M::externalIPFromReply("<NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress>"), "203.0.113.7");
    EXPECT_EQ(M::externalIPFromReply("<m:NewExternalIPAddress>198.51.100.2</m:NewExternalIPAddress>"),
              "198.51.100.2");
    EXPECT_EQ(M::externalIPFromReply("<NewExternalIPAddress></NewExternalIPAddress>"), std::nullopt);
    EXPECT_EQ(M::externalIPFromReply("<s:Fault><errorCode>501</errorCode></s:Fault>"), std::nullopt);

    EXPECT_EQ(M::faultText("<u:AddPortMappingResponse/>"), std::nullopt);
    EXPECT_EQ(M::faultText("<s:Fault><UPnPError><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry"
                           "</errorDescription></UPnPError></s:Fault>"),
              "ConflictInMappingEntry");
    EXPECT_EQ(M::faultText("<u:ERRORCODE>606</u:ERRORCODE>"), "606");
    EXPECT_EQ(M::faultText("<s:Fault></s:Fault>"), "unknown");

    EXPECT_TRUE(M::isConflictFault("718"));
    EXPECT_TRUE(M::isConflictFault("ConflictInMappingEntry"));
    EXPECT_TRUE(M::isConflictFault("port conflict"));
    EXPECT_FALSE(M::isConflictFault("ActionFailed"));
    EXPECT_EQ(M::retryFaultText("<u:AddPortMappingResponse/>", "718"), std::nullopt);
    EXPECT_EQ(M::retryFaultText("<s:Fault/>", "ConflictInMappingEntry"), "ConflictInMappingEntry");
}

TEST(UPnPPortMapperText, RequestsAreWrittenByteForByte) {
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:2";
    EXPECT_EQ(M::envelope(M::addPortMappingElement(type, 2222, 2222, "Velto-a&b<c>\"", "192.168.1.20")),
              "<?xml version=\"1.0\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
              "  <s:Body>\n"
              "    <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">\n"
              "  <NewRemoteHost></NewRemoteHost>\n"
              "  <NewExternalPort>2222</NewExternalPort>\n"
              "  <NewProtocol>TCP</NewProtocol>\n"
              "  <NewInternalPort>2222</NewInternalPort>\n"
              "  <NewInternalClient>192.168.1.20</NewInternalClient>\n"
              "  <NewEnabled>1</NewEnabled>\n"
              "  <NewPortMappingDescription>Velto-a&amp;b&lt;c&gt;&quot;</NewPortMappingDescription>\n"
              "  <NewLeaseDuration>0</NewLeaseDuration>\n"
              "</u:AddPortMapping>\n"
              "  </s:Body>\n"
              "</s:Envelope>");
    EXPECT_EQ(M::deletePortMappingElement(type, 27821),
              "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">\n"
              "  <NewRemoteHost></NewRemoteHost>\n"
              "  <NewExternalPort>27821</NewExternalPort>\n"
              "  <NewProtocol>TCP</NewProtocol>\n"
              "</u:DeletePortMapping>");
    EXPECT_EQ(M::getExternalIPElement(type),
              "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\"/>");
    EXPECT_EQ(M::mSearchMessage("239.255.255.250:1900", "ssdp:all"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: ssdp:all\r\nUSER-AGENT: Velto/1.0 UPnP/1.1\r\n\r\n");
}

TEST(UPnPPortMapperText, TheDefaultRouteOfTheKernelsTableIsItsGateway) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    EXPECT_EQ(M::parseRouteTable(header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                          "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"),
              "192.168.1.1");
    // The lower metric wins; a route that is down does not count.
    EXPECT_EQ(M::parseRouteTable(header + "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                          "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                          "eth1\t00000000\t01010101\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"),
              "192.168.1.254");
    EXPECT_EQ(M::parseRouteTable(header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"),
              std::nullopt);
    EXPECT_EQ(M::parseRouteTable(""), std::nullopt);
}

TEST(UPnPPortMapperText, PrivateAndCarrierGradeRanges) {
    for (const char* address : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1", "100.64.0.1",
                                "100.127.1.1", "10..0.0.1"}) {
        EXPECT_TRUE(isPrivateOrCGNATIPv4(address)) << address;
    }
    for (const char* address : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "0.0.0.0", "192.168.1", "", "a.b.c.d"}) {
        EXPECT_FALSE(isPrivateOrCGNATIPv4(address)) << address;
    }
}

}  // namespace
}  // namespace velto
