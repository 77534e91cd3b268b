#include "MacAmbervaleKit/proxy/AmbervaleProxyHelperApprovalPolicy.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalPrompt.hpp"

namespace velto {
namespace {

using Known = ProxyHelperApprovalStatus::Known;
using Unknown = ProxyHelperApprovalStatus::Unknown;
using ActionKind = ProxyHelperApprovalAction::Kind;
using Level = ProxyHelperApprovalStatus::Level;

ProxyHelperApprovalInput input(ProxyHelperApprovalStatus::Availability availability) {
    ProxyHelperApprovalInput in;
    in.availability = std::move(availability);
    in.registrableBundle = true;
    in.helperInBundle = true;
    return in;
}

TEST(AmbervaleProxyHelperApprovalPolicy, DecisionTable) {
    struct Row {
        const char* name;
        ProxyHelperApprovalInput in;
        ProxyHelperApprovalAction expected;
    };
    auto with = [](ProxyHelperApprovalInput in, auto change) {
        change(in);
        return in;
    };
    const std::vector<Row> rows{
        {"1 ready", input(Known::ready), {ActionKind::quiet}},
        {"1 unknown", with(input(Unknown{"status 7"}), [](auto& i) { i.hasActiveProfile = true; }), {ActionKind::quiet}},
        {"2 not registrable", with(input(Known::requiresApproval), [](auto& i) { i.registrableBundle = false; }),
         {ActionKind::quiet}},
        {"2 not in bundle", with(input(Known::notFound), [](auto& i) { i.helperInBundle = false; }), {ActionKind::quiet}},
        {"3 attempted", with(input(Known::notFound), [](auto& i) { i.registrationAttempted = true; }), {ActionKind::quiet}},
        {"4 register", input(Known::notFound), {ActionKind::register_}},
        {"4 register unregistered", input(Known::notRegistered), {ActionKind::register_}},
        {"5 affirmative shown", with(input(Known::requiresApproval), [](auto& i) {
             i.hasActiveProfile = true;
             i.promptedAffirmativeThisLaunch = true;
         }),
         {ActionKind::quiet}},
        {"6 affirmative despite dismissal", with(input(Known::requiresApproval), [](auto& i) {
             i.hasActiveProfile = true;
             i.dismissed = true;
             i.promptedThisLaunch = true;
         }),
         {ActionKind::prompt, true}},
        {"7 dismissed", with(input(Known::requiresApproval), [](auto& i) { i.dismissed = true; }), {ActionKind::quiet}},
        {"8 prompted", with(input(Known::requiresApproval), [](auto& i) { i.promptedThisLaunch = true; }),
         {ActionKind::quiet}},
        {"9 plain prompt", input(Known::requiresApproval), {ActionKind::prompt, false}},
    };
    for (const auto& row : rows) EXPECT_EQ(AmbervaleProxyHelperApprovalPolicy::decide(row.in), row.expected) << row.name;
}

TEST(AmbervaleProxyHelperApprovalPolicy, BuildLocations) {
    const std::vector<std::pair<std::string, bool>> rows{
        {"/opt/VeltoMacAmbervale.app", true},
        {"/home/o/Builds/VeltoMacAmbervale.app", true},
        {"/home/o/src/build/app/VeltoMacAmbervale.app", false},
        {"/home/o/DerivedData/x/VeltoMacAmbervale.app", false},
        {"/home/o/.derivedData-1/VeltoMacAmbervale.app", false},
        {"/private/var/folders/xy/VeltoMacAmbervale.app", false},
        {"/tmp/VeltoMacAmbervale.app", false},
        {"/home/o/.build/VeltoMacAmbervale.app", false},
        {"", true},
    };
    for (const auto& [path, registrable] : rows)
        EXPECT_EQ(AmbervaleProxyHelperApprovalPolicy::isRegistrableBundlePath(path), registrable) << path;
}

TEST(ProxyHelperApprovalStatus, LevelsWordsAndTexts) {
    struct Row {
        ProxyHelperApprovalStatus status;
        Level level;
        bool canOpen;
        std::string word;
        std::optional<std::string> error;
    };
    using S = ProxyHelperApprovalStatus;
    const std::vector<Row> rows{
        {S::make(Known::ready, {}, false, false, true, true), Level::ready, false, "applied", std::nullopt},
        {S::make(Known::requiresApproval, {}, true, false, true, true), Level::awaitingApproval, true,
         "requires_approval",
         "Um administrador aprova o helper com “sudo VeltoProxyHelper --approve <uid>” para aplicar o proxy do sistema."},
        {S::make(Known::requiresApproval, "boom", false, false, true, true), Level::awaitingApproval, true, "failed",
         "Falha ao registrar o helper de proxy de sistema: boom"},
        {S::make(Known::notRegistered, "boom", false, false, true, true), Level::notRegistered, false, "failed",
         "Falha ao registrar o helper de proxy de sistema: boom"},
        {S::make(Known::notRegistered, {}, false, false, true, true), Level::notRegistered, true, "unsupported",
         "Proxy de sistema não instalado — git, IDE e variáveis foram aplicados."},
        {S::make(Known::notFound, {}, false, false, true, false), Level::helperMissing, false, "unsupported",
         "Esta versão do Ambervale não inclui o helper de proxy de sistema."},
        {S::make(Unknown{"status 7"}, {}, false, false, true, true), Level::unknown, false, "failed",
         "Não foi possível consultar o helper de proxy: status 7"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.status.level, row.level) << row.word;
        EXPECT_EQ(row.status.canOpenLoginItems(), row.canOpen) << row.word;
        EXPECT_EQ(row.status.systemProxyWord(), row.word);
        EXPECT_EQ(row.status.lastErrorText(), row.error) << row.word;
    }
    EXPECT_TRUE(rows[1].status.detail().ends_with(
        " A proxy profile is published for this account and is waiting to be applied to the whole system."));
    EXPECT_TRUE(rows[2].status.detail().starts_with("Registering the helper failed: boom The system-wide"));
    const auto fromBuild = S::make(Known::notRegistered, {}, true, false, false, true);
    EXPECT_TRUE(fromBuild.detail().starts_with("This copy runs from a build or temporary location"));
    EXPECT_EQ(fromBuild.detail().find("proxy profile is published"), std::string::npos);
}

TEST(ProxyHelperApprovalPrompt, Texts) {
    const ProxyHelperApprovalPrompt plain{"id", false};
    const ProxyHelperApprovalPrompt affirmative{"id", true};
    EXPECT_EQ(plain.title(), "Allow the system proxy helper");
    EXPECT_EQ(affirmative.title(), "System proxy waiting for the helper");
    EXPECT_NE(affirmative.message().find("\n\nA proxy profile is published for this account and is waiting:"),
              std::string::npos);
    EXPECT_TRUE(plain.message().ends_with(
        "only the system-wide proxy stays off.\n\nCopy the command, run it in a terminal, then come back — the "
        "state updates by itself, no relaunch."));
    EXPECT_NE(plain.message().find("an administrator approves it with “sudo VeltoProxyHelper --approve <uid>”"),
              std::string::npos);
}

}  // namespace
}  // namespace velto
