#include "MacAmbervaleKit/tools/MCPToolArguments.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

struct TextCase {
    std::string given;
    std::string sent;
};

class MCPToolArgumentsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MCPToolArgumentsText, GoesCompactAndAsAnObjectOrArrayOnly) {
    EXPECT_EQ(MCPToolArguments(GetParam().given).text(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MCPToolArgumentsText,
    ::testing::Values(TextCase{R"({"message":"hi"})", R"({"message":"hi"})"},
                      TextCase{" { \"b\" : [1, 2.5, null] ,\n \"a\" : true } ", R"({"a":true,"b":[1,2.5,null]})"},
                      TextCase{R"(["x",{}])", R"(["x",{}])"}, TextCase{R"("just text")", "{}"},
                      TextCase{"42", "{}"}, TextCase{"null", "{}"}, TextCase{"", "{}"},
                      TextCase{R"({"open":)", "{}"}, TextCase{R"({"a":1} trailing)", "{}"},
                      // Deeper than parsing allows.
                      TextCase{std::string(200, '[') + std::string(200, ']'), "{}"},
                      TextCase{"{\"bad\":\"\xff\"}", "{}"}));

TEST(MCPToolArguments, ADecodedValueIsWrittenAsItIsAndAnythingButAContainerAsAnEmptyObject) {
    EXPECT_EQ(MCPToolArguments(Json{{"message", "say \"hi\"\n"}, {"n", 3}}).text(), R"({"message":"say \"hi\"\n","n":3})");
    EXPECT_EQ(MCPToolArguments(Json::array({1, "two"})).text(), R"([1,"two"])");
    EXPECT_EQ(MCPToolArguments(Json("text")).text(), "{}");
    EXPECT_EQ(MCPToolArguments(Json()).text(), "{}");
}

}  // namespace
}  // namespace velto
