#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/HostCgroupLeaf.hpp"
#include "platform/SandboxCgroup.hpp"

namespace velto::test {
namespace {

// The controller this computer's cgroup v2 hierarchy offers (pids and
// memory sit in v1 hierarchies here), standing in for those two.
constexpr const char* kOfferedController = "hugetlb";
constexpr const char* kLeafTeammate = "leaf-test";
constexpr auto kLeafHang = std::chrono::seconds(60);

std::string leafFileText(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool leafTextLists(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string each; words >> each;) {
        if (each == word) return true;
    }
    return false;
}

bool leafWrite(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// tests/programs/cgroup_leaf_host: the host's start step in a group the test
// puts it in, talked to over its stdin and stdout.
class LeafHostProgram {
public:
    LeafHostProgram() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = std::string(VELTO_BINARY_DIR) + "/tests/programs/cgroup_leaf_host";
        std::string controllers = kOfferedController;
        char* argv[] = {program.data(), controllers.data(), nullptr};
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (error != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(error));
    }
    ~LeafHostProgram() { end(); }
    LeafHostProgram(const LeafHostProgram&) = delete;
    LeafHostProgram& operator=(const LeafHostProgram&) = delete;

    pid_t pid() const { return pid_; }
    void go() { (void)!::write(input_, "go\n", 3); }

    // Its "key value" lines up to "done" (or its end), by key.
    std::map<std::string, std::string> report() {
        std::map<std::string, std::string> lines;
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            lines[key] = space == std::string::npos ? std::string() : line.substr(space + 1);
            if (key == "done") break;
        }
        return lines;
    }

    // Closes its input, which ends it, and reaps it, so that its groups
    // hold nothing and can be removed.
    void end() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            int status = 0;
            pollfd entry{output_, POLLIN, 0};
            // Its output closes as it ends; killed only if it hangs.
            while (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLeafHang).count())) > 0) {
                char drained[256];
                if (::read(output_, drained, sizeof drained) <= 0) break;
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (output_ >= 0) ::close(output_);
        output_ = -1;
    }

private:
    std::string readLine() {
        std::string line;
        for (;;) {
            pollfd entry{output_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kLeafHang).count())) <= 0) return {};
            char byte = 0;
            if (::read(output_, &byte, 1) != 1) return line;
            if (byte == '\n') return line;
            line.push_back(byte);
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// A group of the test's own below the v2 mount, standing in for the scope a
// service manager delegates: it offers kOfferedController, is marked as
// delegated when asked, and is removed with everything below it.
class HostCgroupLeafTests : public ::testing::Test {
protected:
    void SetUp() override {
        mount_ = SandboxCgroup::mountPoint();
        if (mount_.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy";
        if (!leafTextLists(leafFileText(mount_ + "/cgroup.controllers"), kOfferedController)) {
            GTEST_SKIP() << "the cgroup v2 hierarchy offers no " << kOfferedController;
        }
        if (!leafTextLists(leafFileText(mount_ + "/cgroup.subtree_control"), kOfferedController)) {
            if (!leafWrite(mount_ + "/cgroup.subtree_control", std::string("+") + kOfferedController)) {
                GTEST_SKIP() << "cannot hand " << kOfferedController << " down from " << mount_;
            }
            handedDownAtRoot_ = true;
        }
        group_ = mount_ + "/velto-leaf-test-" + std::to_string(::getpid());
        if (::mkdir(group_.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make " << group_ << ": " << std::strerror(errno);
    }

    void TearDown() override {
        for (auto& program : programs_) program->end();
        if (!group_.empty()) {
            ::rmdir((teammateGroup()).c_str());
            ::rmdir((leaf()).c_str());
            EXPECT_EQ(::rmdir(group_.c_str()), 0) << group_ << ": " << std::strerror(errno);
        }
        // Best effort: another group may use it by now.
        if (handedDownAtRoot_) leafWrite(mount_ + "/cgroup.subtree_control", std::string("-") + kOfferedController);
    }

    void markDelegated() {
        ASSERT_EQ(::setxattr(group_.c_str(), "user.delegate", "1", 1, 0), 0) << std::strerror(errno);
    }

    // A program started in the group, not yet told to go.
    LeafHostProgram& startInGroup() {
        programs_.push_back(std::make_unique<LeafHostProgram>());
        LeafHostProgram& program = *programs_.back();
        EXPECT_TRUE(leafWrite(group_ + "/cgroup.procs", std::to_string(program.pid())));
        return program;
    }

    std::string leaf() const { return group_ + "/" + std::string(SandboxCgroup::kHostLeaf); }
    std::string teammateGroup() const { return group_ + "/" + SandboxCgroup::folderName(kLeafTeammate); }

    std::string mount_;
    std::string group_;
    bool handedDownAtRoot_ = false;
    std::vector<std::unique_ptr<LeafHostProgram>> programs_;
};

// In a delegated group of its own the host moves into its leaf, the group
// then holds no process and hands the controller down, and a relay (the
// host's child, in the leaf) makes its teammate's group beside the leaf,
// with the controller, and leaves back into the leaf, removing the group.
TEST_F(HostCgroupLeafTests, AHostAloneInADelegatedGroupMovesIntoItsLeafAndHandsControllersDown) {
    markDelegated();
    LeafHostProgram& host = startInGroup();
    host.go();
    auto report = host.report();
    ASSERT_EQ(report["done"], "0") << "the relay child did not finish";
    EXPECT_EQ(report["group"], group_);
    EXPECT_EQ(report["reason"], "");
    EXPECT_EQ(report["own"], leaf());
    EXPECT_EQ(SandboxCgroup::processesIn(group_), std::vector<pid_t>{}) << "the group itself holds no process";
    EXPECT_EQ(SandboxCgroup::processesIn(leaf()), std::vector<pid_t>{host.pid()});
    EXPECT_TRUE(leafTextLists(leafFileText(group_ + "/cgroup.subtree_control"), kOfferedController));

    EXPECT_EQ(report["teammates"], group_) << "teammates' groups go beside the leaf";
    EXPECT_EQ(report["placed"], teammateGroup());
    EXPECT_EQ(report["refusal"], "");
    EXPECT_EQ(report["in"], teammateGroup());
    EXPECT_EQ(report["left-to"], leaf()) << "the relay goes back where it came from";
    EXPECT_EQ(report["group-kept"], "no");

    // A teammate's group beside the leaf gets the controller.
    ASSERT_EQ(::mkdir(teammateGroup().c_str(), 0755), 0) << std::strerror(errno);
    EXPECT_TRUE(leafTextLists(leafFileText(teammateGroup() + "/cgroup.controllers"), kOfferedController));
}

// Where the group is not the host's to rearrange, the host stays in it, no
// leaf is made, nothing is handed down, and it says why.
TEST_F(HostCgroupLeafTests, AHostStaysInAGroupNotDelegatedOrNotItsAloneAndSaysWhy) {
    struct Case {
        const char* name;
        bool delegated;
        bool otherProcess;
        const char* reason;
    };
    const Case cases[] = {
        {"not delegated", false, false, "is not delegated to this account"},
        {"another process", true, true, "also holds 1 other process"},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "an account other than root owns its group: delegated by owner";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.delegated) markDelegated();
        if (each.otherProcess) startInGroup();
        LeafHostProgram& host = startInGroup();
        host.go();
        auto report = host.report();
        EXPECT_EQ(report["group"], "");
        EXPECT_NE(report["reason"].find(each.reason), std::string::npos) << report["reason"];
        EXPECT_NE(report["reason"].find(group_), std::string::npos) << report["reason"];
        EXPECT_EQ(report["own"], group_);
        EXPECT_EQ(report["teammates"], group_);
        struct stat info{};
        EXPECT_NE(::stat(leaf().c_str(), &info), 0) << "no leaf is made";
        EXPECT_FALSE(leafTextLists(leafFileText(group_ + "/cgroup.subtree_control"), kOfferedController));
        for (auto& program : programs_) program->end();
        programs_.clear();
        ::rmdir(teammateGroup().c_str());
    }
}

}  // namespace
}  // namespace velto::test
