#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"
#include "tests/support/PrivateMountNamespace.hpp"
#include "tests/support/ScratchDir.hpp"
#include "tests/support/TestSupport.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

dev_t deviceOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// Runs `body` with a tmpfs mounted at `mountPoint`, in a private mount
// namespace, so a move into it crosses file systems. Answers why it could
// not, or nothing when the body ran.
std::string withTmpfsAt(const fs::path& mountPoint, const std::function<void()>& body) {
    return inPrivateMountNamespace(
        [&]() -> std::string {
            if (::mount("velto-test", mountPoint.c_str(), "tmpfs", 0, "size=16m") == 0) return {};
            return std::string("mount: ") + std::strerror(errno);
        },
        body);
}

// A workspace whose "mnt" folder is another file system: move_path falls
// back to copying and removing the original.
class HostAgentMoveAcrossFileSystemsTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
        fs::create_directories(ws() / "mnt");
        fs::create_directories(ws() / "tree" / "deep");
        writeFile(ws() / "a.txt", "alpha");
        ::chmod((ws() / "a.txt").c_str(), 0640);
        writeFile(ws() / "tree" / "deep" / "f.txt", "deep file");
        writeFile(outside_.path() / "secret.txt", "secret");
        fs::create_directory_symlink(outside_.path(), ws() / "tree" / "deep" / "escape");
    }

    fs::path ws() const { return projects_.path() / "ws"; }

    HostAgentToolResult move(const std::string& from, const std::string& to) {
        return executor_.executeTool("move_path", Json{{"from", from}, {"to", to}}.dump(),
                                     HostAgentToolContext{.workspaceRoot = ws(), .projectsRoot = projects_.path()});
    }

    void runAcrossFileSystems(const std::function<void()>& body) {
        const std::string why = withTmpfsAt(ws() / "mnt", [&] {
            ASSERT_NE(deviceOf(ws()), deviceOf(ws() / "mnt")) << "the tmpfs is not mounted";
            body();
        });
        if (!why.empty()) GTEST_SKIP() << "no private tmpfs here: " << why;
    }

    ScratchDir projects_;
    ScratchDir outside_;
    HostAgentToolExecutor executor_{HostAgentToolExecutor::Services{}};
};

TEST_F(HostAgentMoveAcrossFileSystemsTests, AFileIsCopiedWithItsModeAndTheOriginalRemoved) {
    runAcrossFileSystems([&] {
        const auto moved = move("a.txt", "mnt/sub/a.txt");
        EXPECT_FALSE(moved.isError) << moved.text;
        EXPECT_EQ(moved.text, "Moved a.txt → " + (ws() / "mnt/sub/a.txt").string());
        EXPECT_EQ(readFile(ws() / "mnt/sub/a.txt"), "alpha");
        EXPECT_EQ(fs::status(ws() / "mnt/sub/a.txt").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_FALSE(fs::exists(ws() / "a.txt"));
    });
}

TEST_F(HostAgentMoveAcrossFileSystemsTests, AFolderIsCopiedWholeAndItsLinksStayLinks) {
    runAcrossFileSystems([&] {
        const auto moved = move("tree", "mnt/tree");
        EXPECT_FALSE(moved.isError) << moved.text;
        EXPECT_EQ(readFile(ws() / "mnt/tree/deep/f.txt"), "deep file");
        EXPECT_TRUE(fs::is_symlink(ws() / "mnt/tree/deep/escape"));
        EXPECT_EQ(fs::read_symlink(ws() / "mnt/tree/deep/escape"), outside_.path());
        EXPECT_FALSE(fs::exists(ws() / "tree"));
        // Removing the original went through the link's name, not its target.
        EXPECT_EQ(readFile(outside_.path() / "secret.txt"), "secret");
    });
}

TEST_F(HostAgentMoveAcrossFileSystemsTests, AnExistingDestinationOnTheOtherSideKeepsBoth) {
    runAcrossFileSystems([&] {
        writeFile(ws() / "mnt/a.txt", "already here");
        const auto refused = move("a.txt", "mnt/a.txt");
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, std::strerror(EEXIST));
        EXPECT_EQ(readFile(ws() / "a.txt"), "alpha");
        EXPECT_EQ(readFile(ws() / "mnt/a.txt"), "already here");
    });
}

}  // namespace
}  // namespace velto::test
