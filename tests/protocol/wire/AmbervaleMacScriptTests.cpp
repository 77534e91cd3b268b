#include "protocol/wire/AmbervaleMacScript.hpp"

#include <gtest/gtest.h>

#include "ListKeyChecks.hpp"
#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMacScript =
    R"({"id":"0123456789AB","name":"build","purpose":"Build the app","path":"/Users/me/bin/build.sh",)"
    R"("arguments":["--release","-v"],"workingDirectory":"/Users/me/Projects/App","agentEnabled":true,)"
    R"("ephemeral":false,"updatedAt":"2026-01-02T03:04:05Z"})";

AmbervaleMacScript script(std::string id, std::string purpose) {
    AmbervaleMacScript s;
    s.id = std::move(id);
    s.name = "build";
    s.purpose = std::move(purpose);
    s.path = "/bin/build.sh";
    return s;
}

TEST(AmbervaleMacScript, CatalogLines) {
    struct Case {
        const char* what;
        AmbervaleMacScript script;
        std::string expected;
    };
    const Case cases[] = {
        {"trimmed purpose", script("0123456789AB", "  Build the app \n"), "build [01234567]: Build the app"},
        {"blank purpose", script("0123456789AB", "   "), "build [01234567] path=/bin/build.sh"},
        {"empty purpose", script("0123456789AB", ""), "build [01234567] path=/bin/build.sh"},
        {"only line breaks and unicode spaces", script("0123456789AB", "\r\n\t\u00A0\u3000\u2028"),
         "build [01234567] path=/bin/build.sh"},
        {"short id", script("abc", "x"), "build [abc]: x"},
        {"eight-character id", script("01234567", "x"), "build [01234567]: x"},
        {"id counted in characters", script("\u00E9\u00E9\u00E9\u00E9e\u0301e\u0301\U0001F1E7\U0001F1F7zZZ", "x"),
         "build [\u00E9\u00E9\u00E9\u00E9e\u0301e\u0301\U0001F1E7\U0001F1F7z]: x"},
        {"inner line breaks stay", script("1", "one\ntwo"), "build [1]: one\ntwo"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.script.catalogLine(), c.expected) << c.what;
}

TEST(AmbervaleMacScript, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMacScript>(kFullMacScript);
    test::expectRoundTrip<AmbervaleMacScript>(
        R"({"id":"","name":"","purpose":"","path":"","arguments":[],"agentEnabled":false,)"
        R"("updatedAt":"1999-12-31T23:59:59Z"})");
}

TEST(AmbervaleMacScript, KeyRules) {
    test::expectRequiredKeys<AmbervaleMacScript>(kFullMacScript, {"id", "name", "purpose", "path", "agentEnabled", "updatedAt"});
    test::expectRequiredListKeys<AmbervaleMacScript>(kFullMacScript, {"arguments"});
    test::expectOptionalKeys<AmbervaleMacScript>(kFullMacScript, {"workingDirectory", "ephemeral"});
}

TEST(AmbervaleMacScript, AbsentOptionalsAreNotWritten) {
    AmbervaleMacScript s = script("1", "p");
    const Json written = s.toJSON();
    EXPECT_FALSE(written.contains("workingDirectory"));
    EXPECT_FALSE(written.contains("ephemeral"));
    const auto readBack = AmbervaleMacScript::fromJSON(written);
    EXPECT_FALSE(readBack.workingDirectory);
    EXPECT_FALSE(readBack.ephemeral);
    EXPECT_EQ(readBack, s);
}

}  // namespace
}  // namespace velto
