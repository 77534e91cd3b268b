#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QObject>

#include <algorithm>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UITestFixture.hpp"
#include "app/ui/BackgroundFileManager.hpp"
#include "app/ui/GUIPasteboard.hpp"
#include "app/ui/SelfRelaunch.hpp"

namespace velto::test {
namespace {

class DesktopHooksTests : public UITest {};

TEST_F(DesktopHooksTests, TheClipboardIsSetOnTheGUIThreadWithoutTheCallerWaiting) {
    QObject receiver;
    GUIPasteboard pasteboard(bridge->guiPoster(&receiver));
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // The runtime calls it from a worker; the call must return while the
    // GUI thread is busy here and cannot have served it yet.
    std::thread([&] { pasteboard.setString("PIN 482913"); }).join();
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    ASSERT_TRUE(waitFor([] { return QApplication::clipboard()->text() == "PIN 482913"; }));
}

// Blocks every reveal until the test lets it go.
class BlockedFileManager final : public IFileManager {
public:
    bool reveal(const std::filesystem::path& item) override {
        gate.wait();
        revealed.set_value(item);
        return true;
    }
    std::shared_future<void> gate;
    std::promise<std::filesystem::path> revealed;
};

TEST_F(DesktopHooksTests, ARevealReturnsAtOnceAndRunsOnAWorker) {
    auto underlying = std::make_shared<BlockedFileManager>();
    std::promise<void> open;
    underlying->gate = open.get_future().share();
    auto done = underlying->revealed.get_future();
    BackgroundFileManager files(underlying);
    // Would never return if the reveal ran on the caller's thread.
    EXPECT_TRUE(files.reveal("/tmp/a folder/it's #1.log"));
    open.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(done.get(), "/tmp/a folder/it's #1.log");
}

TEST_F(DesktopHooksTests, ARelaunchGetsTheSameArgumentsItsOwnSessionAndNoDescriptorOfOurs) {
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = ::fcntl(0, F_DUPFD, 40);
    ASSERT_GE(leaked, 40);
    const std::string script =
        "{ for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
        "echo session $(cut -d' ' -f6 /proc/$$/stat) pid $$; ls /proc/$$/fd; } > \"$0.out\"";
    std::string problem;
    const auto pid = SelfRelaunch::spawn("/bin/sh", {"/bin/sh", "-c", script, (dir / "relaunched.txt").string(),
                                                     "--ssh-port", "2222", "two words", "it's;$(id)"},
                                         problem);
    ::close(leaked);
    ASSERT_TRUE(pid) << problem;
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::istringstream lines(readFile(dir / "relaunched.txt.out"));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "[--ssh-port]");
    EXPECT_EQ(got[1], "[2222]");
    EXPECT_EQ(got[2], "[two words]");
    EXPECT_EQ(got[3], "[it's;$(id)]");
    EXPECT_EQ(got[4], "session " + std::to_string(*pid) + " pid " + std::to_string(*pid));
    const std::vector<std::string> descriptors(got.begin() + 5, got.end());
    ASSERT_FALSE(descriptors.empty());
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), std::to_string(leaked)), 0);
}

TEST_F(DesktopHooksTests, ARelaunchThatCannotStartSaysWhy) {
    std::string problem;
    EXPECT_FALSE(SelfRelaunch::spawn((dir / "missing").string(), {"missing"}, problem));
    EXPECT_NE(problem.find("No such file"), std::string::npos) << problem;
}

}  // namespace
}  // namespace velto::test
