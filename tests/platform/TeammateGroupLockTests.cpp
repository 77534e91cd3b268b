#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/TeammateGroupLock.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

// A forked process holding the lock of `name` in `folder` until it is told
// to go (its pipe closed); it says "held" once it holds it.
class ForeignHolder {
public:
    ForeignHolder(const fs::path& folder, const std::string& name) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            const int fd = ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            if (::write(fromChild[1], "h", 1) != 1) ::_exit(1);
            char ignored;
            while (::read(toChild[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        release_ = UniqueFd(toChild[1]);
        const UniqueFd said(fromChild[0]);
        char word = 0;
        held_ = ::read(said.get(), &word, 1) == 1;
    }
    ~ForeignHolder() {
        release_ = UniqueFd();
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }
    ForeignHolder(const ForeignHolder&) = delete;
    ForeignHolder& operator=(const ForeignHolder&) = delete;

    bool held() const { return held_; }
    // Still holding: the process has not ended.
    bool running() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
    UniqueFd release_;
    bool held_ = false;
};

// The lock's folder is the host's alone or it holds no lock: one another
// account owns, one others may enter and a link (even to a sound folder)
// are refused with what is wrong, before any lock file is made there.
TEST(TeammateGroupLockTests, AFolderThatIsNotTheHostsAloneIsRefused) {
    ScratchDir dir;
    const fs::path sound = dir.path() / "sound";
    ASSERT_EQ(TeammateGroupLock::prepareFolder(sound), "");
    struct stat info{};
    ASSERT_EQ(::stat(sound.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "made for the host's account alone";

    struct Case {
        std::string what;
        fs::path folder;
        std::string refusal;
    };
    std::vector<Case> cases;
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0750);
    cases.push_back({"open to its group", open, "is open to other accounts (mode 0750; 0700 is needed)"});
    const fs::path linked = dir.path() / "linked";
    fs::create_directory_symlink(sound, linked);
    cases.push_back({"a link", linked, "cannot open the lock folder " + linked.string()});
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    cases.push_back({"a file", file, "cannot open the lock folder " + file.string()});
    if (::geteuid() == 0) {
        const fs::path foreign = dir.path() / "foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"another account's", foreign, "belongs to uid 65534, not to the host's 0"});
    }
    for (const auto& c : cases) {
        EXPECT_NE(TeammateGroupLock::prepareFolder(c.folder).find(c.refusal), std::string::npos)
            << c.what << ": " << TeammateGroupLock::prepareFolder(c.folder);
        const TeammateGroupLock lock(c.folder, "velto-teammate-61");
        EXPECT_FALSE(lock.held()) << c.what;
        EXPECT_NE(lock.refusal().find(c.refusal), std::string::npos) << c.what << ": " << lock.refusal();
    }
    EXPECT_FALSE(fs::exists(sound / "velto-teammate-61")) << "nothing was made through the link";
    EXPECT_FALSE(fs::exists(open / "velto-teammate-61"));
    const TeammateGroupLock lock(sound, "velto-teammate-61");
    EXPECT_TRUE(lock.held()) << lock.refusal();
}

// A holder that does not let go makes the wait end in a refusal that says
// so, and an interrupt ends the wait early; the holder still holds the lock
// when the wait has ended (the verdict is that it ended at all, the bound
// only a hang's end). Once the holder is gone the lock is had.
TEST(TeammateGroupLockTests, AWaitForAHeldLockEndsWithAReason) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "locks";
    ASSERT_EQ(TeammateGroupLock::prepareFolder(folder), "");
    {
        ForeignHolder holder(folder, "velto-teammate-62");
        ASSERT_TRUE(holder.held());
        const TeammateGroupLock waited(folder, "velto-teammate-62", -1, std::chrono::milliseconds(200));
        EXPECT_FALSE(waited.held());
        EXPECT_NE(waited.refusal().find("still held by another process after 200 ms"), std::string::npos)
            << waited.refusal();
        int told[2];
        ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
        const UniqueFd readEnd(told[0]);
        const UniqueFd writeEnd(told[1]);
        ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
        const TeammateGroupLock interrupted(folder, "velto-teammate-62", readEnd.get(), std::chrono::hours(1));
        EXPECT_FALSE(interrupted.held());
        EXPECT_NE(interrupted.refusal().find("ended while waiting for the lock"), std::string::npos)
            << interrupted.refusal();
        EXPECT_TRUE(holder.running()) << "the holder let go before the wait ended";
        const TeammateGroupLock other(folder, "velto-teammate-63", -1, std::chrono::milliseconds(200));
        EXPECT_TRUE(other.held()) << "another teammate's lock is its own: " << other.refusal();
    }
    const TeammateGroupLock after(folder, "velto-teammate-62");
    EXPECT_TRUE(after.held()) << after.refusal();
}

// A burst of one teammate's starts: many processes wait for the lock at
// once, and each keeps it for a while, so all of them together keep it far
// longer than the bound. Each still gets it, one at a time: the bound is
// for one holder that does not let go, and while the lock changes hands
// nobody is refused. (A wait bounded as a whole, polling, refused the late
// ones.)
TEST(TeammateGroupLockTests, ABurstOfWaitersEachGetsTheLockInTurn) {
    ScratchDir dir;
    const fs::path folder = dir.path() / "locks";
    ASSERT_EQ(TeammateGroupLock::prepareFolder(folder), "");
    constexpr int kWaiters = 64;
    constexpr auto kBound = std::chrono::milliseconds(1000);
    constexpr auto kHeld = std::chrono::milliseconds(50);  // 64 of them: over three times the bound
    const fs::path inside = folder / "inside";
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> waiters;
    for (int at = 0; at < kWaiters; ++at) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char ignored;
            while (::read(go[0], &ignored, 1) > 0) {
            }
            const TeammateGroupLock lock(folder, "velto-teammate-64", -1, kBound);
            if (!lock.held()) {
                std::fprintf(stderr, "refused: %s\n", lock.refusal().c_str());
                ::_exit(1);
            }
            // Nobody else holds it meanwhile.
            const int mark = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (mark < 0) ::_exit(2);
            ::close(mark);
            std::this_thread::sleep_for(kHeld);
            ::unlink(inside.c_str());
            ::_exit(0);
        }
        waiters.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // all of them at once
    int refused = 0;
    int together = 0;
    for (const pid_t pid : waiters) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        refused += WEXITSTATUS(status) == 1;
        together += WEXITSTATUS(status) == 2;
    }
    EXPECT_EQ(refused, 0) << "of " << kWaiters << " waiters, each holder letting go within the bound";
    EXPECT_EQ(together, 0) << "two held the lock at once";
}

}  // namespace
}  // namespace velto::test
