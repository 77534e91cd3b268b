#include "proxy-helper/GnomeProxySettings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "protocol/proxy/AmbervaleSystemProxy.hpp"
#include "proxy-helper/NetworkSetupCommand.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

using test::ScratchDir;

using State = GnomeProxySettings::State;

// The real dconf and gsettings over a scratch /etc/dconf and state folder.
class GnomeProxySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths.dconfFolder = scratch.path() / "etc-dconf";
        paths.stateFolder = scratch.path() / "state";
        settings.emplace(paths);
        if (!settings->available()) GTEST_SKIP() << "dconf, gsettings or the proxy schema is not installed";
    }
    // What the driver reads back from the tool's printout.
    AmbervaleSystemProxy::ProxyState readBack() {
        return AmbervaleSystemProxy::parseState(settings->effectiveProxyText());
    }
    NetworkSetupCommand::Outcome tool(std::vector<std::string> arguments) {
        return NetworkSetupCommand(*settings).run(arguments);
    }

    ScratchDir scratch;
    GnomeProxySettings::Paths paths;
    std::optional<GnomeProxySettings> settings;
};

TEST_F(GnomeProxySettingsTest, TheDriversCommandSequencesReadBackAsAskedAndAClearVerifies) {
    EXPECT_EQ(tool({"-listallnetworkservices"}).out,
              "An asterisk (*) denotes that a network service is disabled.\nGNOME\n");
    for (auto args : std::vector<std::vector<std::string>>{{"-setautoproxystate", "GNOME", "off"},
                                                           {"-setwebproxy", "GNOME", "proxy.lan", "3128", "off"},
                                                           {"-setsecurewebproxy", "GNOME", "proxy.lan", "3128", "off"},
                                                           {"-setwebproxystate", "GNOME", "on"},
                                                           {"-setsecurewebproxystate", "GNOME", "on"},
                                                           {"-setproxybypassdomains", "GNOME", "localhost", "*.local"}})
        ASSERT_EQ(tool(args).status, 0) << args[0] << ": " << tool(args).out;
    EXPECT_TRUE(readBack().matchesHTTP("proxy.lan", 3128));

    ASSERT_EQ(tool({"-setautoproxyurl", "GNOME", "https://pac.example.org/p.pac"}).status, 0);
    EXPECT_TRUE(readBack().matchesPAC("https://pac.example.org/p.pac"));

    for (auto which : {"-setautoproxystate", "-setwebproxystate", "-setsecurewebproxystate"})
        ASSERT_EQ(tool({which, "GNOME", "off"}).status, 0);
    const auto cleared = readBack();
    EXPECT_FALSE(cleared.autoProxyEnabled);
    EXPECT_EQ(cleared.httpProxy, std::nullopt);
    EXPECT_EQ(cleared.httpsProxy, std::nullopt);
}

TEST_F(GnomeProxySettingsTest, EveryKeyIsLockedAndTheUserProfileGainsTheLocalDatabaseOnce) {
    std::filesystem::create_directories(paths.dconfFolder / "profile");
    { std::ofstream(paths.dconfFolder / "profile" / "user") << "user-db:user"; }
    settings->store(State{});
    settings->store(State{});
    std::ifstream profile(paths.dconfFolder / "profile" / "user");
    std::string text((std::istreambuf_iterator<char>(profile)), {});
    EXPECT_EQ(text, "user-db:user\nsystem-db:local\n");
    std::ifstream locks(paths.dconfFolder / "db" / "local.d" / "locks" / "50-velto-proxy");
    std::string lockText((std::istreambuf_iterator<char>(locks)), {});
    EXPECT_NE(lockText.find("/system/proxy/mode\n"), std::string::npos);
    EXPECT_NE(lockText.find("/system/proxy/http/host\n"), std::string::npos);
}

TEST_F(GnomeProxySettingsTest, AStateFolderOthersCanWriteIsRefused) {
    std::filesystem::create_directories(paths.stateFolder);
    ::chmod(paths.stateFolder.c_str(), 0777);
    EXPECT_THROW(settings->load(), std::runtime_error);
    EXPECT_EQ(tool({"-setwebproxystate", "GNOME", "on"}).status, GnomeProxySettings::failureStatus);
}

TEST(GnomeProxySettings, ValuesAreQuotedSoNoneCanBreakOutOfItsKey) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"proxy.lan", "'proxy.lan'"},
        {"it's", "'it\\'s'"},
        {"a\\b", "'a\\\\b'"},
        {"x\ny=1", "'x\\u000ay=1'"},
        {"\x7f", "'\\u007f'"},
    };
    for (const auto& [value, quoted] : cases) EXPECT_EQ(GnomeProxySettings::quoted(value), quoted) << value;
    EXPECT_EQ(GnomeProxySettings::unquoted("'it\\'s'"), "it's");
    EXPECT_EQ(GnomeProxySettings::unquoted("\"it's\""), "it's");
    EXPECT_EQ(GnomeProxySettings::unquoted("3128"), std::nullopt);
}

TEST(GnomeProxySettings, ModeFollowsTheSwitches) {
    State state;
    EXPECT_EQ(GnomeProxySettings::mode(state), "none");
    state.secureWeb.on = true;
    EXPECT_EQ(GnomeProxySettings::mode(state), "manual");
    state.autoOn = true;
    EXPECT_EQ(GnomeProxySettings::mode(state), "manual") << "auto without an address is not in force";
    state.autoURL = "http://pac.lan/p";
    EXPECT_EQ(GnomeProxySettings::mode(state), "auto");
}

TEST(GnomeProxySettings, OnlyProxiesInForcePrintHostAndPort) {
    const std::string manual =
        "org.gnome.system.proxy mode 'manual'\n"
        "org.gnome.system.proxy autoconfig-url 'http://pac.lan/p'\n"
        "org.gnome.system.proxy.http host 'proxy.lan'\n"
        "org.gnome.system.proxy.http port 3128\n"
        "org.gnome.system.proxy.https host ''\n"
        "org.gnome.system.proxy.https port 0\n";
    const auto state = AmbervaleSystemProxy::parseState(GnomeProxySettings::proxyTextFromSettings(manual));
    EXPECT_EQ(state.httpProxy, "proxy.lan:3128");
    EXPECT_EQ(state.httpsProxy, std::nullopt);
    EXPECT_FALSE(state.autoProxyEnabled) << "the address is not in force in manual mode";

    std::string none = manual;
    none.replace(none.find("'manual'"), 8, "'none'");
    EXPECT_EQ(AmbervaleSystemProxy::parseState(GnomeProxySettings::proxyTextFromSettings(none)),
              AmbervaleSystemProxy::ProxyState{});
}

TEST(NetworkSetupCommand, MalformedCommandsAreRefusedAndChangeNothing) {
    const std::vector<std::vector<std::string>> refused{
        {"-setwebproxystate", "Wi-Fi", "on"},
        {"-setwebproxystate", "GNOME", "maybe"},
        {"-setwebproxy", "GNOME", "proxy.lan", "0", "off"},
        {"-setwebproxy", "GNOME", "proxy.lan", "70000", "off"},
        {"-setwebproxy", "GNOME", "proxy.lan", "3128", "on"},
        {"-setwebproxy", "GNOME", "proxy.lan"},
        {"-removeallproxies", "GNOME"},
        {"-setautoproxystate"},
    };
    for (const auto& args : refused)
        EXPECT_THROW(NetworkSetupCommand::changed(State{}, args), std::invalid_argument) << args[0];
}

}  // namespace
}  // namespace velto
