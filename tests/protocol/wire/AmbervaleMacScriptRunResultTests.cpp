#include "protocol/wire/AmbervaleMacScriptRunResult.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMacScriptRunResult =
    R"({"ok":false,"id":"0123456789AB","name":"build","exitCode":-9,"stdout":"line 1\n",)"
    R"("stderr":"killed","timedOut":true,"path":"/bin/build.sh"})";

AmbervaleMacScriptRunResult result(std::string out, std::string err) {
    return AmbervaleMacScriptRunResult{true, "ID1", "build", 0, std::move(out), std::move(err), false, "/bin/b.sh"};
}

TEST(AmbervaleMacScriptRunResult, Reports) {
    const std::string head = "script: build (ID1)\npath: /bin/b.sh\nexit: 0\nok: true\n";
    struct Case {
        const char* what;
        AmbervaleMacScriptRunResult result;
        std::string expected;
    };
    AmbervaleMacScriptRunResult timedOut{false, "ID1", "build", 15, "", "", true, "/bin/b.sh"};
    const Case cases[] = {
        {"no output", result("", ""), head + "(no output)"},
        {"blank output", result(" \n\t", "\r\n"), head + "(no output)"},
        {"error only", result("", "  boom\n"), head + "stderr:\nboom"},
        {"output only", result("\nhello\nworld\n\n", ""), head + "stdout:\nhello\nworld"},
        {"both", result("out", "err"), head + "stdout:\nout\nstderr:\nerr"},
        {"timed out", timedOut, "script: build (ID1)\npath: /bin/b.sh\nexit: 15 (timed out)\nok: false\n(no output)"},
        {"negative exit", AmbervaleMacScriptRunResult{false, "", "", -1, "x", "", false, ""},
         "script:  ()\npath: \nexit: -1\nok: false\nstdout:\nx"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result.summary(), c.expected) << c.what;
}

TEST(AmbervaleMacScriptRunResult, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMacScriptRunResult>(kFullMacScriptRunResult);
}

TEST(AmbervaleMacScriptRunResult, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleMacScriptRunResult>(
        kFullMacScriptRunResult, {"ok", "id", "name", "exitCode", "stdout", "stderr", "timedOut", "path"});
}

}  // namespace
}  // namespace velto
