#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"

namespace velto::test {
namespace {

AmbervaleRPCRequest requestWith(const std::string& paramsJSON) {
    AmbervaleRPCRequest request;
    request.method = "ping";
    if (!paramsJSON.empty()) request.params = AmbervaleJSON::parse(paramsJSON).objectValue();
    return request;
}

struct IntegerCase {
    const char* params;
    std::optional<std::int64_t> integer;
    std::optional<std::int64_t> numberInteger;
};

// Ports and limits may arrive as text; window ids never do, so "12" is no
// window id. Fractions truncate toward zero, and numbers beyond 64 bits are
// absent rather than clamped to some other port or window.
TEST(AmbervaleAgentParams, IntegersFromNumbersAndDecimalText) {
    const IntegerCase cases[] = {
        {R"({"v": 8080})", 8080, 8080},
        {R"({"v": 8080.9})", 8080, 8080},
        {R"({"v": -2.7})", -2, -2},
        {R"({"v": "8080"})", 8080, std::nullopt},
        {R"({"v": "-12"})", -12, std::nullopt},
        {R"({"v": "12abc"})", std::nullopt, std::nullopt},
        {R"({"v": ""})", std::nullopt, std::nullopt},
        {R"({"v": 1e300})", std::nullopt, std::nullopt},
        {R"({"v": true})", std::nullopt, std::nullopt},
        {R"({"v": null})", std::nullopt, std::nullopt},
        {R"({"w": 1})", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const AmbervaleRPCRequest request = requestWith(c.params);
        const AmbervaleAgentParams params(request);
        EXPECT_EQ(params.integer("v"), c.integer) << c.params;
        EXPECT_EQ(params.numberInteger("v"), c.numberInteger) << c.params;
    }
}

TEST(AmbervaleAgentParams, TextFlagsAndListsReadOnlyTheirOwnType) {
    const AmbervaleRPCRequest request =
        requestWith(R"({"s": "", "n": 3, "b": false, "list": ["a", 1, null, "b", ["c"]], "notList": "a"})");
    const AmbervaleAgentParams params(request);
    EXPECT_EQ(params.string("s"), std::optional<std::string>(""));
    EXPECT_EQ(params.string("n"), std::nullopt);
    EXPECT_EQ(params.text("missing"), "");
    EXPECT_EQ(params.boolean("b"), std::optional<bool>(false));
    EXPECT_EQ(params.boolean("n"), std::nullopt);
    EXPECT_EQ(params.stringElements("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(params.stringElements("notList").empty());
    ASSERT_NE(params.param("n"), nullptr);
    EXPECT_EQ(params.param("n")->numberValue(), 3.0);
    EXPECT_EQ(params.param("missing"), nullptr);
}

}  // namespace
}  // namespace velto::test
