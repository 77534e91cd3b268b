#include "protocol/proxy/AmbervaleSystemProxy.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "protocol/proxy/ProxyHelperReply.hpp"

namespace velto {
namespace {

using Result = AmbervaleSystemProxy::Result;

// A scripted pair of tools: records every run, answers the listing and the
// read-back from fixed texts and each set command from a table.
struct ScriptedTools {
    std::string services = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Thunderbolt Bridge\n";
    std::string state;
    int scutilStatus = 0;
    std::map<std::string, Result> failures;  // "<command> <service>" -> result
    std::vector<std::vector<std::string>> runs;

    AmbervaleSystemProxy driver() {
        return AmbervaleSystemProxy("/t/networksetup", "/t/scutil", [this](const auto& path, const auto& args) {
            runs.push_back(args);
            if (path == "/t/scutil") return Result{scutilStatus, state};
            if (args[0] == "-listallnetworkservices") return Result{0, services};
            const auto failure = failures.find(args[0] + " " + args[1]);
            return failure == failures.end() ? Result{0, ""} : failure->second;
        });
    }
};

TEST(AmbervaleSystemProxy, ParsesTheServiceList) {
    EXPECT_EQ(AmbervaleSystemProxy::parseServiceList(
                  "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Thunderbolt Bridge\n"),
              (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge"}));
    EXPECT_TRUE(AmbervaleSystemProxy::parseServiceList("*\n  \n").empty());
    EXPECT_EQ(AmbervaleSystemProxy::parseServiceList("GNOME\nGNOME\n"), (std::vector<std::string>{"GNOME", "GNOME"}));
}

TEST(AmbervaleSystemProxy, ParsesTheState) {
    struct Row {
        const char* text;
        AmbervaleSystemProxy::ProxyState expected;
    };
    const std::vector<Row> rows{
        {"HTTPEnable : 1\nHTTPProxy : 0.0.0.0\nHTTPPort : 80\n", {true, {}, false, {}, {}, {}}},
        {"HTTPEnable : 0\nHTTPProxy : proxy.lan\nHTTPPort : 3128\n", {false, {}, false, "proxy.lan:3128", {}, {}}},
        {"ProxyAutoConfigEnable : 1\nProxyAutoConfigURLString : http://pac.lan:8080/p.pac\n",
         {true, "http://pac.lan:8080/p.pac", true, {}, {}, {}}},
        {"HTTPSEnable : yes\nHTTPSProxy : s\nHTTPSPort : 0\n", {false, {}, false, {}, {}, {}}},
        {"<dictionary> {\n  SOCKSEnable : +2\n  SOCKSProxy : s\n  SOCKSPort : 1080\n}\n", {true, {}, false, {}, {}, "s:1080"}},
        {"HTTPEnable : 99999999999999999999\n", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(AmbervaleSystemProxy::parseState(row.text), row.expected) << row.text;
}

TEST(AmbervaleSystemProxy, PACCountsOnlyItsLastTwoCommands) {
    ScriptedTools tools;
    tools.state = "ProxyAutoConfigEnable : 1\nProxyAutoConfigURLString : http://pac.lan/p\n";
    tools.failures["-setwebproxystate Wi-Fi"] = Result{1, "ignored"};
    tools.failures["-setautoproxyurl Thunderbolt Bridge"] = Result{4, "** Error: no such service\n"};
    const auto report = tools.driver().applyPAC("http://pac.lan/p");
    EXPECT_EQ(report.applied, std::vector<std::string>{"Wi-Fi"});
    EXPECT_EQ(report.failed.at("Thunderbolt Bridge"), "exit 4: ** Error: no such service");
    EXPECT_TRUE(report.verified);
    EXPECT_EQ(tools.runs.size(), 1 + 2 * 4 + 1u);
}

TEST(AmbervaleSystemProxy, HTTPPassesEveryBypassEntryAsItsOwnArgument) {
    ScriptedTools tools;
    tools.services = "GNOME\n";
    tools.state = "HTTPEnable : 1\nHTTPProxy : proxy.lan\nHTTPPort : 3128\nHTTPSProxy : proxy.lan\nHTTPSPort : 3128\n";
    const auto report = tools.driver().applyHTTP("proxy.lan", 3128, std::vector<std::string>{"*.corp"});
    EXPECT_TRUE(report.verified);
    const auto& bypass = tools.runs.at(6);
    ASSERT_EQ(bypass.size(), 2 + 12u);
    EXPECT_EQ(bypass[0], "-setproxybypassdomains");
    EXPECT_EQ(bypass[2], "*.corp");
    EXPECT_EQ(tools.runs.at(2), (std::vector<std::string>{"-setwebproxy", "GNOME", "proxy.lan", "3128", "off"}));
}

TEST(AmbervaleSystemProxy, ClearVerifiesOnlyWhenNothingIsLeft) {
    ScriptedTools tools;
    tools.state = "HTTPEnable : 0\nHTTPProxy : proxy.lan\nHTTPPort : 3128\n";
    EXPECT_FALSE(tools.driver().clear().verified);
    tools.scutilStatus = 1;  // a failed read-back reads as all off
    EXPECT_TRUE(tools.driver().clear().verified);
    EXPECT_FALSE(tools.driver().applyPAC("http://pac.lan/p").verified);
}

TEST(AmbervaleSystemProxy, NoServicesChangeNothing) {
    ScriptedTools tools;
    tools.services = "An asterisk (*) denotes that a network service is disabled.\n";
    const auto report = tools.driver().clear();
    EXPECT_TRUE(report.applied.empty());
    EXPECT_TRUE(report.failed.empty());
    EXPECT_TRUE(report.verified);
}

TEST(AmbervaleSystemProxy, NormalisesTheBypassList) {
    EXPECT_EQ(AmbervaleSystemProxy::normalizedBypass(std::nullopt), AmbervaleSystemProxy::defaultBypass());
    EXPECT_EQ(AmbervaleSystemProxy::defaultBypass().size(), 11u);
    const auto list = AmbervaleSystemProxy::normalizedBypass(std::vector<std::string>{"LOCALHOST", " intranet.lan ", ""});
    std::vector<std::string> expected{"LOCALHOST", "intranet.lan"};
    expected.insert(expected.end(), AmbervaleSystemProxy::defaultBypass().begin() + 1,
                    AmbervaleSystemProxy::defaultBypass().end());
    EXPECT_EQ(list, expected);
}

TEST(AmbervaleSystemProxy, SystemProxyJSONBytes) {
    AmbervaleSystemProxy::ProxyState state;
    EXPECT_EQ(state.systemProxyJSON(0),
              R"({"enabled":false,"autoProxyEnabled":false,"autoProxyURL":"","httpProxy":"","httpsProxy":"","services":0})");
    state = {true, "http://pac.lan/\"p\"", true, "h:1", "h:2", "s:3"};
    EXPECT_EQ(state.systemProxyJSON(1),
              R"({"enabled":true,"autoProxyEnabled":true,"autoProxyURL":"http://pac.lan/\"p\"","httpProxy":"h:1",)"
              R"("httpsProxy":"h:2","services":1})");
}

TEST(ProxyHelperReply, EncodesAndDecodes) {
    EXPECT_FALSE(ProxyHelperReply::decode(R"({"ok":true})"));
    const auto extra = ProxyHelperReply::decode(R"({"ok":true,"detail":"ok","extra":1,"protocolVersion":3})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->protocolVersion, 3);
    ProxyHelperReply reply{false, "refused", {}, {}, {}, {}, {}};
    EXPECT_EQ(reply.encode(), R"({"detail":"refused","ok":false})");
    reply.applied = std::vector<std::string>{};
    reply.failed = std::map<std::string, std::string>{{"GNOME", "exit 1: x"}};
    reply.verified = false;
    const auto back = ProxyHelperReply::decode(reply.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->applied, std::vector<std::string>{});
    EXPECT_EQ(back->failed->at("GNOME"), "exit 1: x");
    EXPECT_EQ(back->verified, false);
    EXPECT_FALSE(ProxyHelperReply::decode(R"({"ok":true,"detail":"x","failed":{"a":1}})"));
}

}  // namespace
}  // namespace velto
