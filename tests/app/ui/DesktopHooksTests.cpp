#include <gtest/gtest.h>

#include <QClipboard>
#include <QObject>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UITestFixture.hpp"
#include "app/ui/BackgroundFileManager.hpp"
#include "app/ui/GUIPasteboard.hpp"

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

}  // namespace
}  // namespace velto::test
