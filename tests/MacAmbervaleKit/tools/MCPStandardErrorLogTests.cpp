#include "MacAmbervaleKit/tools/MCPStandardErrorLog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

constexpr const char* kStderrSecret = "s3cr3t-value-42";

// What the log showed for a server's standard error fed as `steps`: each
// step is bytes as one read, or "<pause>" (the server went quiet) or "<end>".
std::vector<std::string> shownFor(const std::vector<std::string>& steps, std::size_t maxCharacters = 500) {
    std::vector<std::string> shown;
    MCPStandardErrorLog log({kStderrSecret, ""}, maxCharacters,
                            [&shown](const std::string& entry) { shown.push_back(entry); });
    for (const auto& step : steps) {
        if (step == "<pause>") {
            log.flush();
        } else if (step == "<end>") {
            log.finish();
        } else {
            log.take(step);
        }
    }
    return shown;
}

TEST(MCPStandardErrorLog, ShowsWholeLinesWithTheSecretHiddenHoweverTheReadsFall) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases{
        {"a line in many writes",
         {"starting with ", "API_TOKEN", "=", "s3cr3t", "-value-42", "\n"},
         {"starting with API_TOKEN=<redacted>"}},
        {"a pause inside the secret keeps its start back",
         {"key=s3cr", "<pause>", "3t-value-42 done\n"},
         {"key=", "<redacted> done"}},
        {"a pause after a line's start shows it",
         {"waiting for input", "<pause>", " still\n"},
         {"waiting for input", " still"}},
        {"the stream ends inside the secret", {"token s3cr3t-va", "<end>"}, {"token <redacted>"}},
        {"the stream ends after a partial line", {"bye", "<end>"}, {"bye"}},
        {"two lines and a part in one read", {"one\ntwo\r\nthr", "ee\n"}, {"one", "two", "three"}},
        {"empty lines show nothing", {"\n\r\n\nx\n"}, {"x"}},
        {"a line that is not UTF-8 is left out", {"bad \xff\xfe line\nnext\n"}, {"next"}},
        {"the secret twice in a line", {"s3cr3t-value-42 and s3cr3t-value-42\n"}, {"<redacted> and <redacted>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shownFor(c.steps), c.shown);
    }
}

TEST(MCPStandardErrorLog, NoEntryEverHoldsTheSecretWhereverAReadEnds) {
    const std::string text = std::string("prefix ") + kStderrSecret + " middle " + kStderrSecret + " end\n";
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        for (const bool pause : {false, true}) {
            std::vector<std::string> steps{text.substr(0, cut)};
            if (pause) steps.push_back("<pause>");
            steps.push_back(text.substr(cut));
            std::string all;
            for (const auto& entry : shownFor(steps)) all += entry + "|";
            SCOPED_TRACE(all);
            EXPECT_EQ(all.find("s3cr3"), std::string::npos) << "cut at " << cut;
            EXPECT_EQ(all.find("value-42"), std::string::npos) << "cut at " << cut;
        }
    }
}

TEST(MCPStandardErrorLog, ALongLineIsShownInPiecesOfWholeCharacters) {
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";  // é, two bytes each
    const auto shown = shownFor({std::string(1200, 'x') + "\n", accents + "\n"}, 500);
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0], std::string(500, 'x'));
    EXPECT_EQ(shown[1], std::string(500, 'x'));
    EXPECT_EQ(shown[2], std::string(200, 'x'));
    EXPECT_EQ(shown[3].size(), 1000u);
    EXPECT_EQ(shown[4].size(), 200u);
}

TEST(MCPStandardErrorLog, ALineThatNeverEndsIsShownWithoutWaitingForItsEnd) {
    const std::string endless(200 * 1024, 'y');
    std::vector<std::string> shown;
    MCPStandardErrorLog log({kStderrSecret}, 500, [&shown](const std::string& entry) { shown.push_back(entry); });
    for (std::size_t at = 0; at < endless.size(); at += 4096) log.take(std::string_view(endless).substr(at, 4096));
    std::size_t characters = 0;
    for (const auto& entry : shown) characters += entry.size();
    EXPECT_GE(characters, endless.size() - 64 * 1024) << "at most one held line's worth waits";
}

}  // namespace
}  // namespace velto
