#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MacAmbervaleKit/ssh/AmbervaleSSHServer.hpp"
#include "support/LogCapture.hpp"
#include "MacAmbervaleKit/ssh/SSHTestClient.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPTestPackets.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using test::packet;
using test::parseU32;
using test::str;
using test::u32;
using test::u64;

constexpr const char* kSFTPPIN = "246810";

// Reads from the channel until `count` bytes came, or the read fails or
// times out; answers what came.
std::string readExactly(ssh_channel channel, std::size_t count) {
    std::string bytes;
    std::string buffer(64 * 1024, '\0');
    while (bytes.size() < count) {
        std::size_t want = std::min(buffer.size(), count - bytes.size());
        int n = ssh_channel_read_timeout(channel, buffer.data(), static_cast<std::uint32_t>(want), 0, 30000);
        if (n <= 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

// The host's SSH server on a port of its own, with an application folder and
// projects root of its own; clients log in with the PIN.
class SFTPOverSSH : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
        projects = dataHome / "Projects";
        std::filesystem::create_directories(projects);
    }

    void TearDown() override {
        if (server) server->stop();
    }

    // Starts the server and answers a client logged in to it.
    std::unique_ptr<test::SSHTestClient> loggedIn() {
        server = std::make_unique<AmbervaleSSHServer>(projects, 0, kSFTPPIN, nullptr);
        server->setListenHost("127.0.0.1");
        server->start();
        auto client = std::make_unique<test::SSHTestClient>(server->boundPort());
        EXPECT_TRUE(client->password("velto", kSFTPPIN));
        return client;
    }

    test::TempDir dataHome;
    test::LogCapture log;
    std::filesystem::path projects;
    std::unique_ptr<AmbervaleSSHServer> server;
};

// The requests the server does not take while its replies back up stay with
// libssh, which hands them in again: none is lost, none answered twice.
TEST_F(SFTPOverSSH, ReadsBeyondTheBacklogLimitAreAllAnsweredInOrder) {
    constexpr std::uint32_t kReads = 64;
    constexpr std::uint32_t kChunk = 256 * 1024;
    constexpr std::size_t kReply = 13 + kChunk;
    static_assert(kReads * kReply > 2 * SFTPChannelSession::kBacklogLimit);
    std::string content(std::size_t{kReads} * kChunk, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) {
        content[index] = static_cast<char>((index * 11) ^ (index >> 18));
    }
    test::writeFile(projects / "f", content);

    auto client = loggedIn();
    ssh_channel channel = ssh_channel_new(client->session());
    ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
    ASSERT_EQ(ssh_channel_request_subsystem(channel, "sftp"), SSH_OK);

    std::string hello = packet(1, u32(3)) + packet(3, u32(1) + str("/f") + u32(1) + u32(0));
    ASSERT_EQ(ssh_channel_write(channel, hello.data(), static_cast<std::uint32_t>(hello.size())),
              static_cast<int>(hello.size()));
    std::string version = readExactly(channel, test::versionReply().size());
    ASSERT_EQ(version, test::versionReply());
    std::string header = readExactly(channel, 4);
    ASSERT_EQ(header.size(), 4u);
    std::string reply = readExactly(channel, parseU32(header));
    ASSERT_EQ(reply[0], 102);  // HANDLE
    std::string handle = reply.substr(9);

    // One channel write: the server gets all reads in one delivery, while the
    // client reads nothing yet, so its window closes after a few replies.
    std::string reads;
    for (std::uint32_t index = 0; index < kReads; ++index) {
        reads += packet(5, u32(1000 + index) + str(handle) + u64(std::uint64_t{index} * kChunk) + u32(kChunk));
    }
    ASSERT_EQ(ssh_channel_write(channel, reads.data(), static_cast<std::uint32_t>(reads.size())),
              static_cast<int>(reads.size()));
    std::string replies = readExactly(channel, kReads * kReply);
    ASSERT_EQ(replies.size(), kReads * kReply);
    for (std::uint32_t index = 0; index < kReads; ++index) {
        std::size_t at = index * kReply;
        ASSERT_EQ(parseU32(replies.substr(at, 4)), kReply - 4) << index;
        ASSERT_EQ(replies[at + 4], 103) << index;
        ASSERT_EQ(parseU32(replies.substr(at + 5, 4)), 1000 + index);
        ASSERT_TRUE(replies.compare(at + 13, kChunk, content, std::size_t{index} * kChunk, kChunk) == 0)
            << "data of read " << index;
    }
    ssh_channel_close(channel);
    ssh_channel_free(channel);
}

// libssh's client decides SYMLINK's order by the server's name: to this
// server it sends the link first. The link must land where it asked, holding
// the relative target it gave.
TEST_F(SFTPOverSSH, ALibsshClientsLinkIsMadeWhereItAskedWithTheTargetItGave) {
    std::filesystem::create_directories(projects / "d");
    test::writeFile(projects / "d" / "a.txt", "neighbour");
    auto client = loggedIn();
    sftp_session sftp = sftp_new(client->session());
    ASSERT_NE(sftp, nullptr);
    ASSERT_EQ(sftp_init(sftp), SSH_OK);
    EXPECT_EQ(sftp_symlink(sftp, "a.txt", "/d/ln"), 0) << ssh_get_error(client->session());
    ASSERT_TRUE(std::filesystem::is_symlink(projects / "d" / "ln"));
    EXPECT_EQ(std::filesystem::read_symlink(projects / "d" / "ln"), "a.txt");
    EXPECT_EQ(test::readFile(projects / "d" / "ln"), "neighbour");
    char* target = sftp_readlink(sftp, "/d/ln");
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "a.txt");
    ssh_string_free_char(target);
    sftp_free(sftp);
    EXPECT_TRUE(log.contains("client=SSH-2.0-libssh_")) << log.text();
    EXPECT_TRUE(log.contains("symlink=link first"));
}

}  // namespace
}  // namespace velto
