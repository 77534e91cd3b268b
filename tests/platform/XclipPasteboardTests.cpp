#include "platform/XclipPasteboard.hpp"

#include <gtest/gtest.h>

#include "platform/ProcessRunner.hpp"
#include "support/VirtualDisplay.hpp"

namespace velto {
namespace {

using test::VirtualDisplay;

struct Lines {
    std::vector<std::pair<std::string, std::string>> lines;
    LogSink sink() {
        return [this](std::string message, std::string category) { lines.emplace_back(message, category); };
    }
};

TEST(XclipPasteboard, AnotherClientReadsExactlyTheTextPutOnTheClipboard) {
    VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    const std::string details =
        "Host: 198.51.100.7\nSSH: 2222\nAgent: 27821\nMedia: 27822\nMedia HTTP (loopback): 127.0.0.1:27823\n"
        "Input (touch, explicit udid): 27824\nUser: velto\nPIN: 482913";
    Lines log;
    XclipPasteboard pasteboard(display.name(), log.sink());
    // Returns once xclip owns the selection; its serving child stays behind.
    pasteboard.setString(details);
    auto environment = ProcessRunner::inheritedEnvironment();
    environment["DISPLAY"] = display.name();
    const auto read = ProcessRunner::shared().run({.argv = {"xclip", "-selection", "clipboard", "-o"},
                                                   .environment = environment,
                                                   .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(read.succeeded()) << read.standardError;
    EXPECT_EQ(read.standardOutput, details);
    EXPECT_TRUE(log.lines.empty());
}

TEST(XclipPasteboard, WithoutADisplayOnlyALineIsWritten) {
    Lines log;
    XclipPasteboard pasteboard("", log.sink());
    pasteboard.setString("PIN: 1234");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "clipboard unavailable: no display");
    EXPECT_EQ(log.lines[0].first.find("1234"), std::string::npos);
}

}  // namespace
}  // namespace velto
