#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// `levels` nested folders "d" below `top`, a file in each, made by
// descriptor so that no path grows long.
void makeChain(const fs::path& top, int levels) {
    fs::create_directories(top);
    int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < levels; ++level) {
        int file = ::openat(folder, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(folder, "d", 0755), 0);
        int below = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(below, 0);
        ::close(folder);
        folder = below;
    }
    ::close(folder);
}

// The soft descriptor limit lowered for one test, and put back.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

class LocalSFTPDelegateRemoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path());
        projects = base / "Projects";
        outside = base / "outside";
        fs::create_directories(projects);
        fs::create_directories(outside);
        test::writeFile(outside / "secret", "secret");
        delegate = std::make_unique<LocalSFTPDelegate>(projects, LocalSFTPDelegate::RootsProvider{},
                                                       [this](const std::string& line) { logLines.push_back(line); });
    }

    test::ScratchDir dir;
    fs::path base, projects, outside;
    std::unique_ptr<LocalSFTPDelegate> delegate;
    std::vector<std::string> logLines;
};

// A tree far deeper than the descriptors the process may hold is removed
// whole: the walk holds a few descriptors whatever the depth.
TEST_F(LocalSFTPDelegateRemoveTest, AFolderDeeperThanTheDescriptorLimitIsRemovedWhole) {
    makeChain(projects / "chain", 300);
    {
        LoweredDescriptorLimit limit(openDescriptors() + 24);
        EXPECT_NO_THROW(delegate->remove("/chain", std::nullopt));
    }
    EXPECT_FALSE(fs::exists(projects / "chain"));
    for (const auto& line : logLines) EXPECT_EQ(line.find("remove fail"), std::string::npos) << line;
}

// Folders on several branches and levels, files and links among them: all
// of it goes, and what a link leads to stays.
TEST_F(LocalSFTPDelegateRemoveTest, EveryBranchGoesAndNoLinkIsFollowed) {
    for (const char* folder : {"tree/a/a1/a11", "tree/a/a2", "tree/b/b1", "tree/c"}) {
        fs::create_directories(projects / folder);
        test::writeFile(projects / folder / "file", "x");
    }
    fs::create_directory_symlink(outside, projects / "tree" / "a" / "a1" / "out");
    fs::create_symlink(outside / "secret", projects / "tree" / "b" / "secret-link");
    makeChain(projects / "tree" / "b" / "b1" / "chain", 40);
    delegate->remove("/tree", std::nullopt);
    EXPECT_FALSE(fs::exists(projects / "tree"));
    EXPECT_EQ(test::readFile(outside / "secret"), "secret");
    EXPECT_TRUE(fs::is_directory(outside));
}

}  // namespace
}  // namespace velto
