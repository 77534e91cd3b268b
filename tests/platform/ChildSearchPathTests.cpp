#include "platform/ChildSearchPath.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

const std::filesystem::path kHome = "/Users/owner";

struct SearchPathCase {
    std::optional<std::string> existing;
    bool tenant;
    std::string expected;
};

class ChildSearchPath : public ::testing::TestWithParam<SearchPathCase> {};

TEST_P(ChildSearchPath, PutsTheToolFoldersFirst) {
    EXPECT_EQ(childSearchPath(GetParam().existing, GetParam().tenant, kHome), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildSearchPath,
    ::testing::Values(
        SearchPathCase{"/custom/bin", false,
                       "/Users/owner/.local/bin:/Users/owner/.cursor/bin:/opt/homebrew/bin:/usr/local/bin:/custom/bin"},
        SearchPathCase{std::nullopt, false,
                       "/Users/owner/.local/bin:/Users/owner/.cursor/bin:/opt/homebrew/bin:/usr/local/bin:"
                       "/usr/bin:/bin:/usr/sbin:/sbin"},
        SearchPathCase{" \n", false,
                       "/Users/owner/.local/bin:/Users/owner/.cursor/bin:/opt/homebrew/bin:/usr/local/bin:"
                       "/usr/bin:/bin:/usr/sbin:/sbin"},
        // Duplicates stay.
        SearchPathCase{"/opt/homebrew/bin:/usr/bin", false,
                       "/Users/owner/.local/bin:/Users/owner/.cursor/bin:/opt/homebrew/bin:/usr/local/bin:"
                       "/opt/homebrew/bin:/usr/bin"},
        // A teammate keeps nothing of the owner's home folder.
        SearchPathCase{"/Users/owner/bin:/usr/bin", true, "/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
        SearchPathCase{"/Users/owner:/Users/owner/.cargo/bin", true,
                       "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        SearchPathCase{"/Users/ownerX/bin::/usr/bin", true, "/opt/homebrew/bin:/usr/local/bin:/Users/ownerX/bin:/usr/bin"}));

TEST(RemovingHomeEntries, AHomeWithATrailingSlashIsNotDoubled) {
    EXPECT_EQ(removingHomeEntries("/Users/owner/bin:/sbin:/Users/owner", "/Users/owner/"), "/sbin");
    EXPECT_EQ(removingHomeEntries("/Users/owner/bin", kHome), "");
}

}  // namespace
}  // namespace velto
