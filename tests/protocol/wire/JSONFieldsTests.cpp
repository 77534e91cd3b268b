#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

TEST(JSONText, DepthLimitRefusesDeepNestingWithoutRecursing) {
    std::string deep(1'000'000, '[');
    EXPECT_THROW(parseJSON(deep), DecodingError);
    std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
    EXPECT_NO_THROW(parseJSON(ok));
    std::string over = std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']');
    EXPECT_THROW(parseJSON(over), DecodingError);
    // Brackets inside strings do not count.
    std::string inString = "\"" + std::string(10'000, '[') + "\"";
    EXPECT_NO_THROW(parseJSON(inString));
}

TEST(JSONText, RefusesInvalidUTF8AndTrailingGarbage) {
    for (std::string bad : {std::string("\"\xFF\""), std::string("\"\xC0\xAF\""), std::string("\"\xED\xA0\x80\""),
                            std::string("{\"a\":1}{"), std::string("\"\xF4\x90\x80\x80\"")}) {
        EXPECT_THROW(parseJSON(bad), DecodingError);
    }
    EXPECT_EQ(parseJSON("\"\xF0\x9F\x98\x80\"").get<std::string>(), "\xF0\x9F\x98\x80");
}

TEST(JSONText, ParseErrorsNeverQuoteTheInput) {
    try {
        parseJSON(R"({"pin":"493817", oops})");
        FAIL() << "expected a DecodingError";
    } catch (const DecodingError& e) {
        EXPECT_EQ(std::string(e.what()).find("493817"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("oops"), std::string::npos) << e.what();
    }
}

TEST(JSONText, UTF8Validation) {
    EXPECT_TRUE(isValidUTF8("plain"));
    EXPECT_TRUE(isValidUTF8("\xC3\xA9\xE2\x80\x9C\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUTF8("\xC3"));
    EXPECT_FALSE(isValidUTF8("\xE0\x80\xAF"));  // overlong
    EXPECT_FALSE(isValidUTF8("\xED\xB0\x80"));  // surrogate
    EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));
}

TEST(JSONText, StoredFormIsSortedAndPretty) {
    Json j = Json{{"b", 1}, {"a", Json{{"d", 2}, {"c", 3}}}};
    EXPECT_EQ(writeStoredJSON(j), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(writeCompactJSON(j), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(JSONFieldReader, RulesTable) {
    Json j = parseJSON(R"({"s":"x","i":5,"f":5.0,"h":5.5,"big":18446744073709551615,"neg":-3,
                           "b":true,"n":null,"arr":["a","b"],"mixed":["a",1],"o":{"k":1}})");
    JSONFieldReader in(j, "Sample");
    EXPECT_EQ(in.string("s"), "x");
    EXPECT_EQ(in.integer("i"), 5);
    EXPECT_EQ(in.integer("f"), 5);
    EXPECT_EQ(in.integer("neg"), -3);
    EXPECT_THROW(in.integer("h"), DecodingError);
    EXPECT_THROW(in.integer("big"), DecodingError);
    EXPECT_THROW(in.integer("b"), DecodingError);
    EXPECT_THROW(in.integer("s"), DecodingError);
    EXPECT_THROW(in.integer("i", 6, 10), DecodingError);
    EXPECT_THROW(in.boolean("i"), DecodingError);
    EXPECT_THROW(in.string("i"), DecodingError);
    EXPECT_THROW(in.string("missing"), DecodingError);
    EXPECT_THROW(in.string("n"), DecodingError);
    EXPECT_FALSE(in.optionalString("n"));
    EXPECT_FALSE(in.optionalString("missing"));
    EXPECT_THROW(in.optionalString("i"), DecodingError);
    EXPECT_EQ(in.strings("arr"), (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(in.strings("mixed"), DecodingError);
    EXPECT_EQ(in.object("o").at("k"), 1);
    EXPECT_THROW(in.array("o"), DecodingError);
    EXPECT_TRUE(in.value("n").is_null());
}

TEST(JSONFieldReader, ErrorsNameRecordAndKeyIncludingNesting) {
    Json j = parseJSON(R"({"items":[{"code":1,"message":"m"},{"code":"x","message":"m"}]})");
    JSONFieldReader in(j, "Outer");
    try {
        in.records("items", [](const Json& e) {
            JSONFieldReader inner(e, "Inner");
            return inner.integer("code");
        });
        FAIL() << "expected a DecodingError";
    } catch (const DecodingError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("Outer"), std::string::npos) << what;
        EXPECT_NE(what.find("items"), std::string::npos) << what;
        EXPECT_NE(what.find("code"), std::string::npos) << what;
    }
    EXPECT_THROW(JSONFieldReader(Json::array(), "X"), DecodingError);
}

TEST(JSONFieldWriter, AbsentOptionalsAreNeverWrittenAndNumbersFollowTheRules) {
    auto j = JSONFieldWriter()
                 .string("s", std::optional<std::string>())
                 .integer("i", std::optional<std::int64_t>())
                 .string("empty", std::string())
                 .strings("list", std::vector<std::string>{})
                 .number("whole", 3.0)
                 .number("half", 0.5)
                 .take();
    EXPECT_EQ(writeCompactJSON(j), R"({"empty":"","half":0.5,"list":[],"whole":3})");
    JSONFieldWriter w;
    EXPECT_THROW(w.number("nan", std::nan("")), EncodingError);
    EXPECT_THROW(w.number("inf", -std::numeric_limits<double>::infinity()), EncodingError);
}

TEST(JSONFieldWriter, DatesInBothStyles) {
    auto when = *parseISO8601("2026-12-13T13:46:33Z");
    auto iso = JSONFieldWriter().date("at", when).take();
    EXPECT_EQ(iso.at("at"), "2026-12-13T13:46:33Z");
    auto ref = JSONFieldWriter().date("at", when, JSONDateStyle::secondsSince2001).take();
    EXPECT_EQ(JSONFieldReader(ref, "R").date("at", JSONDateStyle::secondsSince2001), when);
    EXPECT_EQ(JSONFieldReader(iso, "R").date("at"), when);
    EXPECT_THROW(JSONFieldReader(parseJSON(R"({"at":"yesterday"})"), "R").date("at"), DecodingError);
}

}  // namespace
}  // namespace velto
