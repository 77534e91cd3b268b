#include "platform/ThreadFileIdentity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/UniqueFd.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// nobody's ids: any user but root shows the same.
constexpr ThreadFileIdentity::Identity kNobody{65534, 65534};

// Below a folder opened beforehand, as the host opens a teammate's folder
// before it takes the teammate's file access: the way to it is the host's.
bool opensAt(int folder, const char* name, int flags) {
    UniqueFd fd(::openat(folder, name, flags | O_CLOEXEC, 0644));
    return static_cast<bool>(fd);
}

class ThreadFileIdentityTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root's threads can take another user's file access";
        std::ofstream(rootOnly()) << "root's own\n";
        fs::permissions(rootOnly(), fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(open());
        fs::permissions(open(), fs::perms::all);
        scratch_.reset(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        openFolder_.reset(::open(open().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(scratch_ && openFolder_);
    }

    fs::path rootOnly() const { return dir_.path() / "root-only"; }
    fs::path open() const { return dir_.path() / "open"; }

    ScratchDir dir_;
    UniqueFd scratch_;
    UniqueFd openFolder_;
};

// Within the scope the thread is that user for files: root's 0600 file is
// closed, what it makes is that user's, and it cannot give it to root.
// Afterwards, and on every other thread meanwhile, it is root again.
TEST_F(ThreadFileIdentityTests, TheThreadReachesFilesAsTheUserUntilTheScopeEnds) {
    // A thread of the process that was there before: a thread started
    // within the scope would begin with the scope's identity.
    std::promise<void> scopeTaken;
    std::promise<bool> otherThreadReads;
    std::thread other([&] {
        scopeTaken.get_future().wait();
        otherThreadReads.set_value(opensAt(scratch_.get(), "root-only", O_RDONLY));
    });
    {
        const ThreadFileIdentity identity(kNobody);
        EXPECT_FALSE(opensAt(scratch_.get(), "root-only", O_RDONLY));
        EXPECT_TRUE(opensAt(openFolder_.get(), "made", O_WRONLY | O_CREAT));
        EXPECT_NE(::fchownat(openFolder_.get(), "made", 0, 0, 0), 0);
        scopeTaken.set_value();
        EXPECT_TRUE(otherThreadReads.get_future().get());
    }
    other.join();
    EXPECT_TRUE(opensAt(scratch_.get(), "root-only", O_RDONLY));
    struct stat info{};
    ASSERT_EQ(::stat((open() / "made").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody.uid);
    EXPECT_EQ(info.st_gid, kNobody.gid);
    EXPECT_EQ(::chown((open() / "made").c_str(), 0, 0), 0);
}

TEST_F(ThreadFileIdentityTests, WithoutAnIdentityNothingChanges) {
    const ThreadFileIdentity identity(std::nullopt);
    EXPECT_TRUE(opensAt(scratch_.get(), "root-only", O_RDONLY));
}

}  // namespace
}  // namespace velto::test
