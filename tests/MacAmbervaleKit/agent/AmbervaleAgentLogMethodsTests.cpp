#include "MacAmbervaleKit/agent/AmbervaleAgentLogMethods.hpp"

#include <sys/stat.h>

#include <fstream>

#include "ClientMethodsFixture.hpp"

namespace velto {
namespace {

class AmbervaleAgentLogMethodsTests : public test::ClientMethodsFixture {};

TEST_F(AmbervaleAgentLogMethodsTests, PlainMessagesBecomeOneEscapedLogLine) {
    const std::string long4000(4000, 'x');
    struct Case {
        Json params;
        std::string line;
    };
    const std::vector<Case> cases{
        {{{"message", "only"}}, "[client] ERROR only\n"},
        {{{"message", "w"}, {"level", "warn"}, {"category", ""}}, "[client] WARN w\n"},
        {{{"message", "e"}, {"level", ""}, {"category", 7}}, "[client]  e\n"},
        {{{"message", long4000}, {"category", std::string(40, 'c')}}, "[" + std::string(32, 'c') + "] ERROR " + long4000 + "\n"},
        {{{"message", long4000 + "yz"}, {"category", "long"}}, "[long] ERROR " + long4000 + "\xE2\x80\xA6\n"},
        {{{"message", "a\nb\x1b[31m"}, {"category", "esc"}}, "[esc] ERROR a\\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask("logs.report", c.params)["result"], true) << c.params.dump();
    const std::string log = test::flushedLog();
    for (const auto& c : cases) EXPECT_NE(log.find(c.line), std::string::npos) << c.line;
    EXPECT_EQ(log.find("\x1b"), std::string::npos);
}

TEST_F(AmbervaleAgentLogMethodsTests, ReportsAreSavedAndDescribed) {
    const std::string body(262145, 'r');
    const Json reply = ask("logs.report", {{"message", body}, {"level", "report"}, {"title", "T"}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
    const std::string saved = std::string(262144, 'r') + "\n\n\xE2\x80\xA6[truncated]";
    EXPECT_EQ(reply["result"]["ok"], true);
    EXPECT_EQ(reply["result"]["bytes"], saved.size());
    const std::string path = reply["result"]["path"];
    EXPECT_EQ(std::filesystem::path(path).filename().string(), reply["result"]["file"]);
    EXPECT_NE(test::readFile(path).find(saved + "\n"), std::string::npos);
    EXPECT_NE(test::flushedLog().find("[client-report] REPORT " + reply["result"]["file"].get<std::string>() + " title=T\n"),
              std::string::npos);

    const Json byCategory = ask("logs.report", {{"message", "m"}, {"level", "info"}, {"category", "vscode-report"}});
    EXPECT_EQ(byCategory["result"]["bytes"], 1);
}

TEST_F(AmbervaleAgentLogMethodsTests, RefusalsAndUnwritableReports) {
    for (const Json& params : {Json(nullptr), Json{{"message", ""}}, Json{{"message", 5}}}) {
        EXPECT_EQ(errorText(ask("logs.report", params)), "logs.report requires params.message") << params.dump();
    }
    // A reports folder that cannot be written to: the client hears it.
    std::string reports = AmbervaleFileLogger::reportsDirectory().string();
    while (reports.ends_with('/')) reports.pop_back();
    std::filesystem::remove_all(reports);
    std::ofstream(reports) << "a file where the folder belongs";
    ASSERT_TRUE(std::filesystem::is_regular_file(reports));
    EXPECT_EQ(errorText(ask("logs.report", {{"message", "m"}, {"level", "REPORT"}})),
              "logs.report could not write the report");
}

}  // namespace
}  // namespace velto
