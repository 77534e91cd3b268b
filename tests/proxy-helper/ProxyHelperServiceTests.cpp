#include "proxy-helper/ProxyHelperService.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/ScratchDir.hpp"

namespace velto {
namespace {

using test::ScratchDir;

// Tools that answer like a one-service desktop whose read-back shows
// whatever the last HTTP proxy command set.
struct ScriptedTools {
    std::vector<std::vector<std::string>> runs;
    std::string shown = "<dictionary> {\n}\n";

    AmbervaleSystemProxy::Result operator()(const std::string& path, const std::vector<std::string>& arguments) {
        runs.push_back(arguments);
        if (path == "scutil") return {0, shown};
        if (arguments[0] == "-listallnetworkservices") return {0, "GNOME\n"};
        if (arguments[0] == "-setwebproxy")
            shown = "HTTPEnable : 1\nHTTPProxy : " + arguments[2] + "\nHTTPPort : " + arguments[3] +
                    "\nHTTPSEnable : 1\nHTTPSProxy : " + arguments[2] + "\nHTTPSPort : " + arguments[3] + "\n";
        return {0, ""};
    }
};

class ProxyHelperServiceTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("VELTO_PROXY_ALLOWED_ENDPOINTS"); }
    std::string logText() {
        std::ifstream in(scratch.path() / "helper.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    ScratchDir scratch;
    ScriptedTools tools;
    AmbervaleSystemProxy driver{"networksetup", "scutil", [this](const std::string& p, const std::vector<std::string>& a) {
                                    return tools(p, a);
                                }};
    ProxyHelperLog log{scratch.path() / "helper.log"};
    int exits = 0;
    ProxyHelperService service{driver, log, [this] { ++exits; }};
};

TEST_F(ProxyHelperServiceTest, TheTrimmedHostThatWasCheckedIsTheHostApplied) {
    const auto reply = service.setHTTP("  proxy.lan\t", 3128, {});
    EXPECT_TRUE(reply.ok) << reply.detail;
    EXPECT_EQ(reply.protocolVersion, 3);
    const auto setWeb = std::find_if(tools.runs.begin(), tools.runs.end(),
                                     [](const auto& run) { return run[0] == "-setwebproxy"; });
    ASSERT_NE(setWeb, tools.runs.end());
    EXPECT_EQ((*setWeb)[2], "proxy.lan");
    EXPECT_NE(logText().find("] setHTTP proxy.lan:3128 bypass=11 aplicados=1 falhas=0 verified=true\n"),
              std::string::npos)
        << logText();
}

TEST_F(ProxyHelperServiceTest, RefusalsRunNoToolAndSayWhy) {
    struct Case {
        std::string host;
        std::vector<std::string> bypass;
    };
    for (const auto& each : std::vector<Case>{{"-oProxyCommand=x", {}},
                                              {"proxy lan", {}},
                                              {"proxy.lan", {"-rf"}},
                                              {"proxy.lan", {"a b"}},
                                              {"proxy.lan", {"x\ny"}}}) {
        const auto reply = service.setHTTP(each.host, 3128, each.bypass);
        EXPECT_FALSE(reply.ok) << each.host;
        EXPECT_EQ(reply.applied, std::nullopt);
        EXPECT_EQ(reply.protocolVersion, std::nullopt);
    }
    EXPECT_TRUE(tools.runs.empty());
    EXPECT_EQ(service.setHTTP("proxy.lan", 0, {}).detail, "Porta inválida: 0");
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("[", 0), 0u) << "a refused value started a line of its own: " << line;
}

TEST_F(ProxyHelperServiceTest, AllowedEndpointsComeFromTheEnvironment) {
    struct Case {
        const char* value;
        ProxyProfileValidator::AllowedSet set;
    };
    for (const auto& each : std::vector<Case>{{nullptr, {}},
                                              {"", {}},
                                              {",,", {}},
                                              {" a:1 ,\tb:2", {"a:1", "b:2"}},
                                              {"  ", {""}},
                                              {" , ", {""}}})
        EXPECT_EQ(ProxyHelperService::allowedEndpoints(each.value), each.set) << (each.value ? each.value : "unset");

    ::setenv("VELTO_PROXY_ALLOWED_ENDPOINTS", "other.lan:3128", 1);
    EXPECT_FALSE(service.setHTTP("proxy.lan", 3128, {}).ok);
    EXPECT_FALSE(service.setPAC("http://pac.lan/p.pac").ok);
    EXPECT_TRUE(tools.runs.empty());
}

TEST_F(ProxyHelperServiceTest, AnUnverifiedApplyIsNotOkAndReloadExitsOnlyAfterItsReply) {
    const auto reply = service.setPAC("http://pac.lan/p.pac");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.detail, "comandos retornaram ok mas o scutil --proxy não confirma (networksetup sem root mente)");
    EXPECT_EQ(reply.applied, std::vector<std::string>{"GNOME"});

    ProxyHelperWire::Request reload;
    reload.call = ProxyHelperWire::Call::reload;
    const auto response = service.handle(reload);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(exits, 0);
    service.afterReply(reload);
    EXPECT_EQ(exits, 1);
}

TEST(ProxyHelperService, FailureDetailNamesEachFailedService) {
    EXPECT_EQ(ProxyHelperService::failureDetail({}, true), "ok");
    EXPECT_EQ(ProxyHelperService::failureDetail({{"GNOME", "exit 4: no"}}, false),
              "falhou em 1 serviço(s): GNOME: exit 4: no");
}

TEST(ProxyHelperLog, ControlCharactersAreEscapedAndALinkIsNeverFollowed) {
    ScratchDir scratch;
    const auto target = scratch.path() / "target";
    { std::ofstream(target) << "keep"; }
    std::filesystem::create_symlink(target, scratch.path() / "link.log");
    ProxyHelperLog(scratch.path() / "link.log").line("x");
    std::ifstream kept(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");

    EXPECT_EQ(ProxyHelperLog::escaped("a\nb\x1b[0m\x7fç"), "a\\x0ab\\x1b[0m\\x7fç");
    const mode_t previous = ::umask(022);
    ProxyHelperLog(scratch.path() / "new.log").line("helper iniciado (uid=0)");
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat((scratch.path() / "new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace velto
