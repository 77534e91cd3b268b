#include "MacAmbervaleKit/proxy/AmbervaleProxyHelper.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "ScratchHelperLocations.hpp"
#include "support/ScratchDir.hpp"
#include "support/SocketFolder.hpp"

namespace velto {
namespace {

using test::ScratchDir;

namespace fs = std::filesystem;
namespace C = VeltoProxyHelperConstants;
using Known = ProxyHelperApprovalStatus::Known;
using CurrencyKind = AmbervaleProxyHelper::Currency::Kind;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class AmbervaleProxyHelperTest : public ::testing::Test {
protected:
    void stageBundle() {
        writeFile(at.bundle / C::bundleHelperFolder / C::helperName, "helper v3");
        writeFile(at.bundle / C::bundleUnitFolder / C::socketUnitName, "[Socket]");
        writeFile(at.bundle / C::bundleUnitFolder / C::serviceUnitName, "[Service]");
    }
    void approve() {
        writeFile(at.allowList, "allow-uid 4242\n");
        writeFile(at.approvedHelper, "helper v3");
    }
    // Answers one connection with response bytes (or hangs up without any).
    void serveOnce(std::optional<std::string> replyJSON) {
        fs::create_directories(at.socketPath.parent_path());
        ::chmod(at.socketPath.parent_path().c_str(), 0755);
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = test::unixSocketAddress(at.socketPath);
        ::unlink(at.socketPath.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        server = std::thread([this, replyJSON] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::uint8_t header[4];
            ::recv(fd, header, sizeof header, MSG_WAITALL);
            if (replyJSON) {
                const auto bytes = AmbervaleFraming::encode(ProxyHelperWire::Response{true, *replyJSON});
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    }
    ~AmbervaleProxyHelperTest() override {
        // Wakes a server still waiting for a connection.
        if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
        if (server.joinable()) server.join();
        if (listener >= 0) ::close(listener);
    }
    AmbervaleProxyHelper helper() {
        return AmbervaleProxyHelper(at, nullptr, [](double) {});
    }

    ScratchDir scratch;
    test::SocketFolder sockets;
    AmbervaleProxyHelper::Locations at = test::scratchHelperLocations(scratch.path(), sockets.path());
    int listener = -1;
    std::thread server;
};

TEST_F(AmbervaleProxyHelperTest, AvailabilityFollowsBundleRequestApprovalAndSocket) {
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::notFound));
    stageBundle();
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::notRegistered));
    auto outcome = helper().register_();
    EXPECT_EQ(outcome.availability, AmbervaleProxyHelper::Availability(Known::requiresApproval));
    EXPECT_EQ(outcome.error, std::nullopt);
    approve();
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::requiresApproval)) << "no socket yet";
    serveOnce(std::nullopt);
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::ready));
    writeFile(at.bundle / C::bundleHelperFolder / C::helperName, "helper v4");
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::requiresApproval))
        << "an updated bundle waits for a new approval";
    writeFile(at.allowList, "allow-uid 42420\n");
    writeFile(at.approvedHelper, "helper v4");
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::requiresApproval))
        << "this account is not listed";
}

TEST_F(AmbervaleProxyHelperTest, TheApprovedCopyMustMatchTheBundledHelperToItsLastByte) {
    stageBundle();
    helper().register_();
    approve();
    serveOnce(std::nullopt);
    // Larger than one piece of the comparison, and of a size that is not a
    // whole number of pieces.
    std::string program(200 * 1024 + 17, 'x');
    writeFile(at.bundle / C::bundleHelperFolder / C::helperName, program);
    writeFile(at.approvedHelper, program);
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::ready));
    program.back() = 'y';
    writeFile(at.approvedHelper, program);
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::requiresApproval));
    writeFile(at.approvedHelper, program + "y");
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::requiresApproval));
}

TEST_F(AmbervaleProxyHelperTest, AMissingPieceOfTheBundleMeansNotFound) {
    stageBundle();
    fs::remove(at.bundle / C::bundleUnitFolder / C::serviceUnitName);
    EXPECT_FALSE(helper().helperInBundle());
    EXPECT_EQ(helper().availability(), AmbervaleProxyHelper::Availability(Known::notFound));
}

TEST_F(AmbervaleProxyHelperTest, CurrencyFromTheStatusReply) {
    struct Case {
        std::optional<std::string> reply;
        AmbervaleProxyHelper::Currency expected;
    };
    const std::vector<Case> cases{
        {R"({"ok":true,"detail":"ok","protocolVersion":3})", {CurrencyKind::current, 3}},
        {R"({"ok":true,"detail":"ok","protocolVersion":4})", {CurrencyKind::current, 4}},
        {R"({"ok":true,"detail":"ok","protocolVersion":2})", {CurrencyKind::stale, 2}},
        {R"({"ok":true,"detail":"ok"})", {CurrencyKind::stale, std::nullopt}},
        {R"({"ok":false,"detail":"COULDN’T COMMUNICATE WITH A HELPER x","protocolVersion":3})", {CurrencyKind::stale, 3}},
        {std::nullopt, {CurrencyKind::stale, std::nullopt}},
    };
    stageBundle();
    helper().register_();
    approve();
    for (const auto& each : cases) {
        serveOnce(each.reply);
        EXPECT_EQ(helper().currency(5), each.expected) << each.reply.value_or("hang-up");
        server.join();
        ::close(listener);
        listener = -1;
    }
    fs::remove(at.socketPath);
    EXPECT_EQ(helper().currency(5).kind, CurrencyKind::unavailable) << "without a socket the helper is not ready";
}

TEST_F(AmbervaleProxyHelperTest, AServerThatIsNotRootsOrAnOpenFolderIsACommunicationFailure) {
    stageBundle();
    helper().register_();
    approve();
    serveOnce(std::string(R"({"ok":true,"detail":"ok","protocolVersion":3})"));
    at.serverUid = ::geteuid() + 1;
    const auto impostor = helper().status(5);
    ASSERT_TRUE(impostor);
    EXPECT_FALSE(impostor->ok);
    EXPECT_TRUE(AmbervaleProxyHelper::isCommunicationFailure(impostor->detail)) << impostor->detail;

    at.serverUid = ::geteuid();
    ::chmod(at.socketPath.parent_path().c_str(), 0777);
    const auto open = helper().status(5);
    ASSERT_TRUE(open);
    EXPECT_TRUE(AmbervaleProxyHelper::isCommunicationFailure(open->detail)) << open->detail;
}

TEST_F(AmbervaleProxyHelperTest, AnAnswerSentBeforeTheRequestWasReadIsStillTheReply) {
    stageBundle();
    helper().register_();
    approve();
    // The helper answers a refused peer after the first bytes and hangs up.
    serveOnce(std::string(R"json({"ok":false,"detail":"peer não autorizado (uid=4242)"})json"));
    // More than the socket's buffers hold, so the send is still going on
    // when the helper hangs up, and fails.
    std::vector<std::string> bypass;
    for (int i = 0; i < 40000; ++i) bypass.push_back("host-" + std::to_string(i) + ".example.org");
    const auto reply = helper().sendSetHTTP("proxy.lan", 3128, bypass)->wait(10);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->detail, "peer não autorizado (uid=4242)");
}

TEST(AmbervaleProxyHelper, CommunicationFailuresAreRecognisedInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"", false},
        {"Couldn’t communicate with a helper application: refused", true},
        {"COULDN'T COMMUNICATE WITH A HELPER", true},
        {"could not communicate with a helper", false},
        {"ok", false},
    };
    for (const auto& [detail, expected] : cases)
        EXPECT_EQ(AmbervaleProxyHelper::isCommunicationFailure(detail), expected) << detail;
}

TEST(AmbervaleProxyHelper, ThePendingKeepsTheFirstAnswer) {
    AmbervaleProxyHelper::Pending pending(-1);
    pending.resolve(true, R"({"ok":true,"detail":"first"})");
    pending.fail("late");
    const auto reply = pending.wait(0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->detail, "first");

    AmbervaleProxyHelper::Pending failed(-1);
    failed.fail("No such file or directory");
    EXPECT_EQ(failed.wait(0)->detail, "Couldn’t communicate with a helper application: No such file or directory");
}

}  // namespace
}  // namespace velto
