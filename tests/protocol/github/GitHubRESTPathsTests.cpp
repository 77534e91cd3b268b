#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "protocol/github/GitHubREST.hpp"

namespace velto {
namespace {

TEST(GitHubRESTPaths, NormalizePathTrimsDropsOneSlashAndStandardises) {
    const std::string here = std::filesystem::current_path().lexically_normal().string();
    const struct {
        const char* path;
        std::string expected;
    } cases[] = {
        {"", "."},
        {"  \n", "."},
        {"/", "/"},
        {"/a/b/", "/a/b"},
        {" /a/b \n", "/a/b"},
        {"/a/./b/../c", "/a/c"},
        {"/..", "/"},
        {"relative/x", here + "/relative/x"},
        {".", here},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::normalizePath(c.path), c.expected) << '"' << c.path << '"';
}

TEST(GitHubRESTPaths, RootPathIsTheRootItselfOrTheFilesystemTop) {
    const struct {
        const char* path;
        const char* root;
        bool expected;
    } cases[] = {
        {"/", "/work/a", true},
        {"", "/work/a", true},
        {"/work/a/", "/work/a", true},
        {"/work/a/b/..", "/work/a", true},
        {"/work/a/b", "/work/a", false},
        {"/work", "/work/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::isRootPath(c.path, c.root), c.expected) << c.path;
}

TEST(GitHubRESTPaths, InsideRootNeedsAWholeSegmentAndMayUseTheExtraRoot) {
    const struct {
        const char* path;
        const char* root;
        std::optional<std::string> extra;
        bool expected;
    } cases[] = {
        {"/work/ab", "/work/a", std::nullopt, false},
        {"/work/a/b", "/work/a", std::nullopt, true},
        {"/work/a", "/work/a/", std::nullopt, true},
        {"/work/a/../b", "/work/a", std::nullopt, false},
        {"/shared/x", "/work/a", "/shared", true},
        {"/sharedx", "/work/a", "/shared", false},
        {"/shared/x", "/work/a", "  ", false},
        {"/shared/x", "/work/a", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(GitHubREST::isInsideRoot(c.path, c.root, c.extra), c.expected) << c.path;
}

}  // namespace
}  // namespace velto
