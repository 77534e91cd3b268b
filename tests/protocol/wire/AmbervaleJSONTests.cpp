#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

TEST(AmbervaleJSON, ReadsMixedArrayInCaseOrder) {
    auto value = AmbervaleJSON::parse(R"([1, "a", true, null, {"k": {}}])");
    auto array = value.arrayValue();
    ASSERT_TRUE(array);
    ASSERT_EQ(array->size(), 5u);
    EXPECT_EQ((*array)[0], AmbervaleJSON(1));
    EXPECT_EQ((*array)[0].kind(), AmbervaleJSON::Kind::number);
    EXPECT_EQ((*array)[1], AmbervaleJSON("a"));
    EXPECT_EQ((*array)[2].kind(), AmbervaleJSON::Kind::boolean);
    EXPECT_EQ((*array)[2], AmbervaleJSON(true));
    EXPECT_TRUE((*array)[3].isNull());
    const AmbervaleJSON* k = (*array)[4].member("k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->objectValue()->size(), 0u);
}

TEST(AmbervaleJSON, FlagsAreNeverNumbers) {
    EXPECT_EQ(AmbervaleJSON::parse("true").kind(), AmbervaleJSON::Kind::boolean);
    EXPECT_EQ(AmbervaleJSON::parse("false").kind(), AmbervaleJSON::Kind::boolean);
    EXPECT_NE(AmbervaleJSON(1), AmbervaleJSON(true));
    EXPECT_NE(AmbervaleJSON(0), AmbervaleJSON(false));
    EXPECT_EQ(AmbervaleJSON(1), AmbervaleJSON(1.0));
}

TEST(AmbervaleJSON, ObjectsCompareAsMapsArraysInOrder) {
    EXPECT_EQ(AmbervaleJSON::parse(R"({"a":1,"b":[1,2]})"), AmbervaleJSON::parse(R"({"b":[1,2],"a":1.0})"));
    EXPECT_NE(AmbervaleJSON::parse("[1,2]"), AmbervaleJSON::parse("[2,1]"));
    EXPECT_NE(AmbervaleJSON::parse(R"({"a":1})"), AmbervaleJSON::parse(R"({"a":1,"b":null})"));
}

struct IntCase {
    AmbervaleJSON value;
    std::optional<std::int64_t> expected;
};

TEST(AmbervaleJSON, IntValueTable) {
    const std::vector<IntCase> cases = {
        {AmbervaleJSON("42"), 42},
        {AmbervaleJSON("+42"), 42},
        {AmbervaleJSON("-0"), 0},
        {AmbervaleJSON("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {AmbervaleJSON("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {AmbervaleJSON("9223372036854775808"), std::nullopt},
        {AmbervaleJSON("-9223372036854775809"), std::nullopt},
        {AmbervaleJSON(" 42"), std::nullopt},
        {AmbervaleJSON("42 "), std::nullopt},
        {AmbervaleJSON("4.2"), std::nullopt},
        {AmbervaleJSON("1e3"), std::nullopt},
        {AmbervaleJSON(""), std::nullopt},
        {AmbervaleJSON("+"), std::nullopt},
        {AmbervaleJSON("-"), std::nullopt},
        {AmbervaleJSON("+-1"), std::nullopt},
        {AmbervaleJSON("\xD9\xA4\xD9\xA2"), std::nullopt},  // Arabic-Indic digits are not ASCII digits
        {AmbervaleJSON(42.9), 42},
        {AmbervaleJSON(-42.9), -42},
        {AmbervaleJSON(1e300), std::nullopt},
        {AmbervaleJSON(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
        {AmbervaleJSON(9223372036854775808.0), std::nullopt},
        {AmbervaleJSON(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {AmbervaleJSON(std::numeric_limits<double>::infinity()), std::nullopt},
        {AmbervaleJSON(true), std::nullopt},
        {AmbervaleJSON::null(), std::nullopt},
        {AmbervaleJSON(AmbervaleJSON::Array{AmbervaleJSON(1)}), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].value.intValue(), cases[i].expected) << "case " << i;
    }
}

TEST(AmbervaleJSON, AccessorsDoNotConvertBetweenCases) {
    EXPECT_FALSE(AmbervaleJSON(5).stringValue());
    EXPECT_FALSE(AmbervaleJSON(1).boolValue());
    EXPECT_FALSE(AmbervaleJSON("true").boolValue());
    EXPECT_FALSE(AmbervaleJSON("x").objectValue());
    EXPECT_FALSE(AmbervaleJSON::null().arrayValue());
    EXPECT_EQ(AmbervaleJSON(true).boolValue(), true);
}

TEST(AmbervaleJSON, WritesIntegralNumbersWithoutFraction) {
    EXPECT_EQ(AmbervaleJSON(27821).serialized(), "27821");
    EXPECT_EQ(AmbervaleJSON(27821.0).serialized(), "27821");
    EXPECT_EQ(AmbervaleJSON(-0.0).serialized(), "0");
    EXPECT_EQ(AmbervaleJSON(9007199254740992.0).serialized(), "9007199254740992");
    EXPECT_EQ(AmbervaleJSON(1.5).serialized(), "1.5");
    // Beyond 2^53 the value is written as a float and still reads back equal.
    auto big = AmbervaleJSON(18014398509481984.0);
    EXPECT_NE(big.serialized().find_first_of(".e"), std::string::npos);
    EXPECT_EQ(AmbervaleJSON::parse(big.serialized()), big);
}

TEST(AmbervaleJSON, RefusesNonFiniteNumbersOnWrite) {
    AmbervaleJSON nested(AmbervaleJSON::Object{{"x", AmbervaleJSON(std::nan(""))}});
    EXPECT_THROW(nested.serialized(), EncodingError);
    EXPECT_THROW(AmbervaleJSON(std::numeric_limits<double>::infinity()).toJSON(), EncodingError);
}

TEST(AmbervaleJSON, RoundTripsThroughText) {
    const char* text = R"({"a":[1,2.5,"x",null,false],"b":{"c":{"d":"é"}},"e":-7})";
    auto value = AmbervaleJSON::parse(text);
    EXPECT_EQ(AmbervaleJSON::parse(value.serialized()), value);
}

TEST(AmbervaleJSON, RefusesBadText) {
    for (const char* bad : {"", "[1,", "{\"a\"}", "nul", "[1] x", "\"\xC3\x28\"", "\"\xED\xA0\x80\""}) {
        EXPECT_THROW(AmbervaleJSON::parse(bad), DecodingError) << bad;
    }
}

TEST(AmbervaleJSON, InvalidUTF8BuiltInsideStillWritesParseableText) {
    AmbervaleJSON value(AmbervaleJSON::Object{{"name", AmbervaleJSON(std::string("bad\xFF\xFEtail"))}});
    auto text = value.serialized();
    auto back = AmbervaleJSON::parse(text);
    EXPECT_EQ(back.member("name")->stringValue(), "bad\xEF\xBF\xBD\xEF\xBF\xBDtail");
}

struct Sample {
    std::string name;
    Date when;
    Json toJSON(JSONDateStyle style = JSONDateStyle::iso8601) const {
        Json j = Json::object();
        j["name"] = name;
        if (style == JSONDateStyle::iso8601) {
            j["when"] = formatISO8601(when);
        } else {
            j["when"] = secondsSince2001(when);
        }
        return j;
    }
    static Sample fromJSON(const Json& j, JSONDateStyle style = JSONDateStyle::iso8601) {
        Sample s;
        s.name = j.at("name").get<std::string>();
        s.when = style == JSONDateStyle::iso8601 ? *parseISO8601(j.at("when").get<std::string>())
                                                 : dateFromSecondsSince2001(j.at("when").get<double>());
        return s;
    }
};

TEST(AmbervaleJSON, FromEncodableWritesDatesAsSecondsSince2001) {
    Sample s{"x", *parseISO8601("2001-01-01T00:01:40Z")};
    auto value = AmbervaleJSON::fromEncodable(s);
    EXPECT_EQ(value.member("when")->numberValue(), 100.0);
    auto back = value.decode<Sample>();
    EXPECT_EQ(back.when, s.when);
    EXPECT_EQ(back.name, "x");
}

}  // namespace
}  // namespace velto
