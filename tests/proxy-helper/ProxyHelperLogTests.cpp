#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "proxy-helper/ProxyHelperLog.hpp"
#include "proxy-helper/ProxyHelperRefusals.hpp"
#include "support/ScratchDir.hpp"

namespace velto {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

std::vector<std::string> messages(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    static const std::regex shape(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        out.push_back(std::regex_match(line, match, shape) ? match[1].str() : "unshaped: " + line);
    }
    return out;
}

TEST(ProxyHelperLog, ALineThatWouldPassTheCapMovesTheFileAsideKeepingOneOldCopy) {
    ScratchDir scratch;
    const auto path = scratch.path() / "helper.log";
    constexpr std::uintmax_t cap = 1000;
    ProxyHelperLog log(path, cap);
    for (int i = 0; i < 100; ++i) log.line("line " + std::to_string(i) + std::string(20, 'x'));

    EXPECT_LE(fs::file_size(path), cap);
    EXPECT_LE(fs::file_size(path.string() + ".1"), cap);
    EXPECT_FALSE(fs::exists(path.string() + ".2"));
    // The old copy and the file hold the newest lines whole, in order, up to the last one written.
    auto kept = messages(path.string() + ".1");
    const auto current = messages(path);
    kept.insert(kept.end(), current.begin(), current.end());
    ASSERT_GE(kept.size(), 2u);
    const int first = 100 - static_cast<int>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], "line " + std::to_string(first + static_cast<int>(i)) + std::string(20, 'x'));
    EXPECT_GT(first, 0);
}

class ProxyHelperRefusalsTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    ProxyHelperLog log{scratch.path() / "helper.log"};
    std::chrono::steady_clock::time_point now{};
    ProxyHelperRefusals refusals{log, [this] { return now; }};

    void refuse(uid_t uid, int times) {
        for (int i = 0; i < times; ++i) refusals.refused(uid, "peer não autorizado (uid=" + std::to_string(uid) + ")");
    }
    std::vector<std::string> lines() { return messages(scratch.path() / "helper.log"); }
};

TEST_F(ProxyHelperRefusalsTest, AnAccountCostsALineAMinuteAndTheLineCountsWhatWasLeftOut) {
    refuse(65534, 20000);
    refuse(4242, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"peer não autorizado (uid=65534)", "peer não autorizado (uid=4242)"}));
    EXPECT_LT(fs::file_size(scratch.path() / "helper.log"), 200u);

    now += std::chrono::seconds(59);
    refuse(65534, 1);
    EXPECT_EQ(lines().size(), 2u);

    now += std::chrono::seconds(1);
    refuse(65534, 6);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[2],
              "peer não autorizado (uid=65534) (mais 20000 recusa(s) não registrada(s) desde a linha anterior)");

    // Without another refusal, the count comes out at the next connection after the minute.
    now += std::chrono::seconds(30);
    refusals.flush();
    EXPECT_EQ(lines().size(), 3u);
    now += std::chrono::seconds(30);
    refusals.flush();
    ASSERT_EQ(lines().size(), 4u);
    EXPECT_EQ(lines()[3], "peer não autorizado (uid=65534): mais 5 recusa(s) não registrada(s) desde a linha anterior");

    // Once counted, the next refusal is a first one again.
    refuse(65534, 1);
    ASSERT_EQ(lines().size(), 5u);
    EXPECT_EQ(lines()[4], "peer não autorizado (uid=65534)");
}

}  // namespace
}  // namespace velto
