#include "protocol/proxy/ProxyProfileValidator.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using ProxyProfileValidator::AllowedSet;
using ProxyProfileValidator::ValidationError;
using ValidationCase = ValidationError::Case;

struct Refusal {
    ValidationCase kind;
    std::string payload;
};

// What a call gives: nothing, or the case and payload of its refusal.
template <class F>
std::optional<Refusal> outcome(F call) {
    try {
        call();
        return std::nullopt;
    } catch (const ValidationError& error) {
        return Refusal{error.kind(), error.payload()};
    }
}

ProxyProfile profile(std::string mode) {
    ProxyProfile p;
    p.id = "prof-1";
    p.managedBy = "quillmere";
    p.label = "Office";
    p.updatedAt = "2025-01-01T00:00:00Z";
    p.enabled = true;
    p.mode = std::move(mode);
    return p;
}

TEST(ProxyProfileValidator, ProfilesAreCheckedInTheDocumentedOrder) {
    struct Row {
        const char* name;
        std::function<void(ProxyProfile&)> change;
        std::optional<Refusal> expected;
    };
    const std::vector<Row> rows{
        {"capitalised manager", [](auto& p) { p.managedBy = "Quillmere"; p.mode = "nope"; }, Refusal{ValidationCase::notManaged, ""}},
        {"padded manager", [](auto& p) { p.managedBy = " quillmere"; }, Refusal{ValidationCase::notManaged, ""}},
        {"upper-case mode", [](auto& p) { p.mode = "PAC"; }, Refusal{ValidationCase::unknownMode, ""}},
        {"pac with http port 0 before its address",
         [](auto& p) { p.pacUrl = "ftp://x"; p.http = ProxyProfile::ProxyEndpoint{"h", 0}; }, Refusal{ValidationCase::badPort, "0"}},
        {"pac without address", [](auto& p) { p.pacUrl.reset(); }, Refusal{ValidationCase::missingPacURL, ""}},
        {"pac with empty address", [](auto& p) { p.pacUrl = ""; }, Refusal{ValidationCase::missingPacURL, ""}},
        {"good pac", [](auto& p) { p.pacUrl = "https://pac.example.org/p.pac"; }, std::nullopt},
        {"explicit without endpoints", [](auto& p) { p.mode = "explicit"; }, Refusal{ValidationCase::missingEndpoint, ""}},
        {"explicit, both bad: http reported",
         [](auto& p) {
             p.mode = "explicit";
             p.http = ProxyProfile::ProxyEndpoint{"a@b", 80};
             p.socks5 = ProxyProfile::ProxyEndpoint{"c/d", 1080};
         },
         Refusal{ValidationCase::badURL, "a@b"}},
        {"socks port 99999 at step 4",
         [](auto& p) {
             p.mode = "explicit";
             p.http = ProxyProfile::ProxyEndpoint{"proxy.lan", 3128};
             p.socks5 = ProxyProfile::ProxyEndpoint{"socks.lan", 99999};
         },
         Refusal{ValidationCase::badPort, "99999"}},
        {"explicit socks only", [](auto& p) { p.mode = "explicit"; p.socks5 = ProxyProfile::ProxyEndpoint{"s.lan", 1080}; },
         std::nullopt},
        {"pac endpoint hosts keep the grammar",
         [](auto& p) { p.pacUrl = "http://pac.lan/"; p.http = ProxyProfile::ProxyEndpoint{"-oProxy", 80}; },
         Refusal{ValidationCase::badURL, "-oProxy"}},
        {"bad bypass entry",
         [](auto& p) { p.pacUrl = "http://pac.lan/"; p.bypass = std::vector<std::string>{"*.corp", "a b"}; },
         Refusal{ValidationCase::badURL, "a b"}},
        {"blank bypass entries are dropped later, not refused",
         [](auto& p) { p.pacUrl = "http://pac.lan/"; p.bypass = std::vector<std::string>{" ", " 10.0.0.0/8 "}; },
         std::nullopt},
    };
    for (const auto& row : rows) {
        ProxyProfile p = profile("pac");
        p.pacUrl = "https://pac.example.org/proxy.pac";
        row.change(p);
        const auto got = outcome([&] { ProxyProfileValidator::validate(p, {}); });
        ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.name;
        if (got) {
            EXPECT_EQ(got->kind, row.expected->kind) << row.name;
            EXPECT_EQ(got->payload, row.expected->payload) << row.name;
        }
    }
}

TEST(ProxyProfileValidator, PACAddresses) {
    struct Row {
        std::string address;
        AllowedSet allowed;
        std::optional<Refusal> expected;
    };
    const std::vector<Row> rows{
        {"HTTPS://pac.example.org/p.pac", {}, std::nullopt},
        {"ftp://pac.example.org/p.pac", {}, Refusal{ValidationCase::badURL, "ftp://pac.example.org/p.pac"}},
        {"file:///etc/passwd", {}, Refusal{ValidationCase::badURL, "file:///etc/passwd"}},
        {"https://user@pac.example.org/", {}, Refusal{ValidationCase::credentialsInURL, ""}},
        {"https://user:pw@pac.example.org/", {}, Refusal{ValidationCase::credentialsInURL, ""}},
        {"https:///p.pac", {}, Refusal{ValidationCase::badURL, "https:///p.pac"}},
        {"not a url", {}, Refusal{ValidationCase::badURL, "not a url"}},
        {"-https://x/", {}, Refusal{ValidationCase::badURL, "-https://x/"}},
        {"https://pac.example.org/p pac", {}, Refusal{ValidationCase::badURL, "https://pac.example.org/p pac"}},
        {"https://pac.example.org/\np", {}, Refusal{ValidationCase::badURL, "https://pac.example.org/\np"}},
        {"https://pac.example.org:0/", {}, Refusal{ValidationCase::badURL, "https://pac.example.org:0/"}},
        {"http://[fd00::1]:8080/p.pac", {"fd00::1:8080"}, std::nullopt},
        {"https://pac.example.org/p.pac", {"pac.example.org:443"}, std::nullopt},
        {"http://pac.example.org/p.pac", {"pac.example.org:80"}, std::nullopt},
        {"https://pac.example.org/p.pac", {"PAC.example.org:443"},
         Refusal{ValidationCase::badURL, "host fora da lista permitida: pac.example.org:443"}},
        {"https://pac.example.org/p.pac", {""}, Refusal{ValidationCase::badURL, "host fora da lista permitida: pac.example.org:443"}},
    };
    for (const auto& row : rows) {
        const auto got = outcome([&] { ProxyProfileValidator::validatePAC(row.address, row.allowed); });
        ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.address;
        if (got) {
            EXPECT_EQ(got->kind, row.expected->kind) << row.address;
            EXPECT_EQ(got->payload, row.expected->payload) << row.address;
        }
    }
}

TEST(ProxyProfileValidator, Endpoints) {
    struct Row {
        std::string host;
        std::int64_t port;
        AllowedSet allowed;
        std::optional<Refusal> expected;
    };
    const std::vector<Row> rows{
        {"  proxy.lan \t", 3128, {"proxy.lan:3128"}, std::nullopt},
        {"   ", 3128, {}, Refusal{ValidationCase::badURL, "   "}},
        {"user@proxy", 3128, {}, Refusal{ValidationCase::badURL, "user@proxy"}},
        {"proxy.lan", 0, {}, Refusal{ValidationCase::badPort, "0"}},
        {"proxy.lan", 65536, {}, Refusal{ValidationCase::badPort, "65536"}},
        {"-proxy", 80, {}, Refusal{ValidationCase::badURL, "-proxy"}},
        {"pro xy", 80, {}, Refusal{ValidationCase::badURL, "pro xy"}},
        {"proxy\x01", 80, {}, Refusal{ValidationCase::badURL, "proxy\x01"}},
        {"proxy'lan", 80, {}, Refusal{ValidationCase::badURL, "proxy'lan"}},
        {"10.1.2.3", 8080, {}, std::nullopt},
        {"fd00::1", 8080, {}, std::nullopt},
        {"proxy.lan", 3128, {"other:3128"}, Refusal{ValidationCase::badURL, "host fora da lista permitida: proxy.lan:3128"}},
    };
    for (const auto& row : rows) {
        const auto got = outcome([&] { ProxyProfileValidator::validateEndpoint(row.host, row.port, row.allowed); });
        ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.host;
        if (got) {
            EXPECT_EQ(got->kind, row.expected->kind) << row.host;
            EXPECT_EQ(got->payload, row.expected->payload) << row.host;
        }
    }
}

TEST(ProxyProfileValidator, BypassGrammar) {
    for (const char* good : {"localhost", "*.local", "169.254/16", "100.64.0.0/10", "::1", "fd00::/8", "10.0.0.1",
                             "intranet.lan", "*.ts.net"})
        EXPECT_NO_THROW(ProxyProfileValidator::validateBypassEntry(good)) << good;
    for (const char* bad : {"", "-x", "a b", "*", "*.", "10.0.0.0/33", "a;b", "x'y", "1.2.3.4.5/8", "host\n"})
        EXPECT_THROW(ProxyProfileValidator::validateBypassEntry(bad), ValidationError) << bad;
}

TEST(ProxyProfileValidator, MessagesArePortuguese) {
    EXPECT_STREQ(ValidationError::badPort(0).what(), "Porta inválida: 0");
    EXPECT_STREQ(ValidationError::badURL("x").what(), "URL inválida ou não permitida: x");
    EXPECT_STREQ(ValidationError::of(ValidationCase::credentialsInURL).what(), "A URL não pode conter credenciais embutidas.");
    EXPECT_STREQ(ValidationError::of(ValidationCase::notManaged).what(), "Perfil não é gerenciado pelo Quillmere; recusado.");
    EXPECT_EQ(ValidationError::badPort(1), ValidationError::badPort(1));
    EXPECT_FALSE(ValidationError::badPort(1) == ValidationError::badPort(2));
}

TEST(ProxyProfile, ProxyURLModeAndEndpoint) {
    ProxyProfile p = profile("explicit");
    EXPECT_EQ(p.proxyURL(), std::nullopt);
    EXPECT_EQ(p.endpoint(), std::nullopt);
    p.http = ProxyProfile::ProxyEndpoint{" proxy.lan ", 3128};
    EXPECT_EQ(p.proxyURL(), "http://proxy.lan:3128");
    p.socks5 = ProxyProfile::ProxyEndpoint{"socks.lan", 1080};
    EXPECT_EQ(p.proxyURL(), "socks5h://socks.lan:1080");
    EXPECT_EQ(p.endpoint()->host, "socks.lan");
    EXPECT_EQ(p.parsedMode(), ProxyProfile::Mode::explicit_);
    p.mode = "Explicit";
    EXPECT_EQ(p.parsedMode(), std::nullopt);
}

}  // namespace
}  // namespace velto
