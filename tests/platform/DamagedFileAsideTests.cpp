#include "platform/DamagedFileAside.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

// A file set aside keeps its text under a name no save writes; a name in
// use is never replaced, and a file rewritten since it was read stays.
TEST(SetAsideTests, RenamesOnlyTheFileThatWasReadAndNeverReplacesAnother) {
    test::TempDir dir;
    test::writeFile(dir / "x.json", "cut sh");
    test::writeFile(dir / "x.json.corrupt-T", "an earlier copy");
    const auto read = DamagedFileAside::identityOf(dir / "x.json");
    ASSERT_TRUE(read.has_value());
    const auto kept = DamagedFileAside::setAside(dir.path(), "x.json", *read, "T");
    EXPECT_EQ(kept.outcome, DamagedFileAside::SetAside::Outcome::kept);
    EXPECT_EQ(kept.keptAs, "x.json.corrupt-T-2");
    EXPECT_EQ(test::readFile(dir / "x.json.corrupt-T"), "an earlier copy");
    EXPECT_EQ(test::readFile(dir / "x.json.corrupt-T-2"), "cut sh");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));

    // A writer replaced the file after the read: the new one stays put.
    test::writeFile(dir / "y.json", "cut sh");
    const auto stale = DamagedFileAside::identityOf(dir / "y.json");
    ASSERT_TRUE(stale.has_value());
    test::writeFile(dir / "y.json.tmp", "{}");
    std::filesystem::rename(dir / "y.json.tmp", dir / "y.json");
    const auto left = DamagedFileAside::setAside(dir.path(), "y.json", *stale, "T");
    EXPECT_EQ(left.outcome, DamagedFileAside::SetAside::Outcome::replaced);
    EXPECT_EQ(test::readFile(dir / "y.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir / "y.json.corrupt-T"));
}

TEST(SetAsideTests, NowStampsWithoutColonsAndLeavesAMissingFileAlone) {
    test::TempDir dir;
    test::writeFile(dir / "host_ed25519", "half a key");
    const auto kept = DamagedFileAside::setAsideNow(dir / "host_ed25519");
    ASSERT_EQ(kept.outcome, DamagedFileAside::SetAside::Outcome::kept);
    EXPECT_EQ(kept.keptAs.rfind("host_ed25519.corrupt-", 0), 0u) << kept.keptAs;
    EXPECT_EQ(kept.keptAs.find(':'), std::string::npos) << kept.keptAs;
    EXPECT_EQ(test::readFile(dir / kept.keptAs), "half a key");
    EXPECT_EQ(DamagedFileAside::setAsideNow(dir / "host_ed25519").outcome,
              DamagedFileAside::SetAside::Outcome::replaced);
}

}  // namespace
}  // namespace velto
