#include "MacAmbervaleKit/files/RootDirectory.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "MacAmbervaleKit/files/FileSystemError.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Run once with the kernel's openat2 and once with the walk used where the
// kernel lacks it: both must refuse a link that turns up below the root.
class RootDirectoryTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        RootDirectory::setKernelResolveEnabledForTesting(GetParam());
        base = fs::canonical(dir.path());
        root = base / "root";
        fs::create_directories(root / "sub");
        fs::create_directories(base / "outside");
        test::writeFile(base / "outside" / "secret", "secret");
        test::writeFile(root / "sub" / "file", "inside");
    }
    void TearDown() override { RootDirectory::setKernelResolveEnabledForTesting(true); }

    int errnoOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const FileSystemError& error) {
            return error.errorNumber();
        }
        return 0;
    }

    test::ScratchDir dir;
    fs::path base, root;
};

TEST_P(RootDirectoryTest, OpensPathsBelowTheRoot) {
    RootDirectory directory(root);
    UniqueFd file = directory.open("sub/file", O_RDONLY);
    char buffer[16] = {};
    ASSERT_EQ(::read(file.get(), buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "inside");
    UniqueFd itself = directory.open("", O_PATH | O_DIRECTORY);
    struct stat a {}, b {};
    ::fstat(itself.get(), &a);
    ::stat(root.c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    UniqueFd created = directory.open("sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(fs::exists(root / "sub" / "new"));
}

TEST_P(RootDirectoryTest, ALinkSwappedInBelowTheRootIsNotFollowed) {
    RootDirectory directory(root);
    // As if "sub" had been replaced by a link after the path was checked.
    fs::rename(root / "sub", root / "sub-old");
    fs::create_directory_symlink(base / "outside", root / "sub");
    EXPECT_NE(errnoOf([&] { directory.open("sub/secret", O_RDONLY); }), 0);
    EXPECT_NE(errnoOf([&] { directory.open("sub/planted", O_WRONLY | O_CREAT, 0600); }), 0);
    EXPECT_NE(errnoOf([&] { directory.openParent("sub/secret"); }), 0);
    EXPECT_NE(errnoOf([&] { directory.makeDirectories("sub/made", 0700); }), 0);
    // The last component as a link is refused too.
    fs::create_symlink(base / "outside" / "secret", root / "last");
    EXPECT_NE(errnoOf([&] { directory.open("last", O_RDONLY); }), 0);
    EXPECT_FALSE(fs::exists(base / "outside" / "planted"));
    EXPECT_FALSE(fs::exists(base / "outside" / "made"));
}

TEST_P(RootDirectoryTest, MakeDirectoriesCreatesTheMissingOnes) {
    RootDirectory directory(root);
    directory.makeDirectories("a/b/c", 0755);
    directory.makeDirectories("a/b/c", 0755);
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    test::writeFile(root / "plain", "x");
    EXPECT_EQ(errnoOf([&] { directory.makeDirectories("plain/d", 0755); }), ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(BothWays, RootDirectoryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "componentWalk"; });

}  // namespace
}  // namespace velto
