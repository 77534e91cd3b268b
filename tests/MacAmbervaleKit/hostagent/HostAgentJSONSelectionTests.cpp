#include <gtest/gtest.h>

#include "MacAmbervaleKit/hostagent/HostAgentJSONSelection.hpp"
#include "protocol/wire/Error.hpp"

namespace velto::test {
namespace {

// The selected part of a fully built tree: what reading through the
// selection must give.
Json projected(const Json& value, const HostAgentJSONSelection* selection) {
    if (!selection) return value;
    if (value.is_array()) {
        Json elements = Json::array();
        for (const auto& element : value) elements.push_back(projected(element, selection));
        return elements;
    }
    if (!value.is_object()) return value;
    Json kept = Json::object();
    for (const auto& member : selection->members) {
        const std::string name(member.name);
        if (value.contains(name)) kept[name] = projected(value.at(name), member.inside);
    }
    return kept;
}

std::optional<Json> selectThroughTree(const std::string& payload, const HostAgentJSONSelection& selection) {
    try {
        const Json tree = parseJSON(payload);
        if (tree.is_object()) return projected(tree, &selection);
    } catch (const DecodingError&) {
    }
    return std::nullopt;
}

TEST(HostAgentJSONSelectionTests, GivesTheSelectedPartOfTheWholeTree) {
    const HostAgentJSONSelection inner{{{"id"}, {"name"}}};
    const HostAgentJSONSelection outer{{{"type"}, {"delta"}, {"item", &inner}}};
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::vector<std::string> payloads{
        R"({"type":"t","delta":"d","other":{"type":"x"}})",
        R"({"type":"t","type":"again","delta":1,"delta":[1,{"a":2}]})",
        R"({"delta":{"deep":{"deeper":[null,true,1.5,-2,18446744073709551615]}}})",
        R"({"item":{"id":"i","name":"n","extra":{"id":"no"}},"response":{"output":[{"item":{"id":"x"}}]}})",
        R"({"item":{"id":"first"},"item":{"name":"second"}})",
        R"({"item":{"id":"a"},"item":"text"})",
        R"({"item":[{"id":"a","x":1},3,{"name":"b"}]})",
        R"({"item":{"id":{"x":[1,{"y":2}]}}})",
        R"({"ty\u0070e":"escaped key","delta":"\ud83d\ude00\n"})",
        R"({"x":)" + nested(127) + "}",
        R"({"x":)" + nested(128) + "}",
        R"({"item":)" + nested(127) + "}",
        R"({"type":"t"} x)",
        R"({"type":"t"}{})",
        R"({"type":"t",})",
        R"({"type":"a\ud800"})",
        "{\"type\":\"a\xff\"}",
        R"({"type":"t","n":1e999})",
        R"(/* c */ {"type":"t"})",
        "[]", "[{\"type\":\"t\"}]", "\"s\"", "3", "null", "", "{}", " {\"type\" : \"spaced\"} ",
    };
    for (const auto& payload : payloads) {
        EXPECT_EQ(outer.read(payload), selectThroughTree(payload, outer)) << payload;
    }
}

}  // namespace
}  // namespace velto::test
