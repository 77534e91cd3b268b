#include "MacAmbervaleKit/ssh/sftp/SFTPServerSession.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/ScratchDir.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPTestPackets.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

using test::packet;
using test::str;
using test::u32;
using test::u64;

enum : std::uint8_t {
    INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6, LSTAT = 7, FSTAT = 8, SETSTAT = 9, FSETSTAT = 10,
    OPENDIR = 11, READDIR = 12, REMOVE = 13, MKDIR = 14, RMDIR = 15, REALPATH = 16, STAT = 17, RENAME = 18,
    READLINK = 19, SYMLINK = 20, STATUS = 101, HANDLE = 102, DATA = 103, NAME = 104, ATTRS = 105, EXTENDED = 200,
    EXTENDED_REPLY = 201,
};
constexpr std::uint32_t kRead = 1, kWrite = 2, kCreate = 8, kTruncate = 0x10, kExclusive = 0x20;
constexpr std::uint32_t kAttrSize = 1, kAttrPermissions = 4;

// A reply split off the output and read field by field, again without the
// server's codec.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
    std::size_t at = 0;

    std::uint32_t u32() {
        std::uint32_t value = 0;
        for (int index = 0; index < 4; ++index) value = (value << 8) | static_cast<std::uint8_t>(body.at(at++));
        return value;
    }
    std::uint64_t u64() {
        std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string str() {
        std::uint32_t length = u32();
        std::string value = body.substr(at, length);
        EXPECT_EQ(value.size(), length);
        at += length;
        return value;
    }
    bool done() const { return at == body.size(); }
};

class SFTPServerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        auto delegate = std::make_shared<LocalSFTPDelegate>(
            root, LocalSFTPDelegate::RootsProvider{}, [this](const std::string& line) { logLines.push_back(line); });
        session = std::make_unique<SFTPServerSession>(delegate, std::string("velto"), [this](std::string_view bytes) {
            ++outputCalls;
            received.append(bytes);
        });
    }

    // Every whole reply packet received so far, in order.
    std::vector<Reply> replies() {
        std::vector<Reply> out;
        while (received.size() >= 4) {
            Reply length{0, received.substr(0, 4)};
            std::uint32_t size = length.u32();
            if (received.size() < 4 + size) break;
            out.push_back(Reply{static_cast<std::uint8_t>(received[4]), received.substr(5, size - 1)});
            received.erase(0, 4 + size);
        }
        return out;
    }

    Reply only() {
        auto all = replies();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Reply{} : all.front();
    }

    Reply request(std::uint8_t type, std::uint32_t id, const std::string& body) {
        EXPECT_TRUE(session->receive(packet(type, u32(id) + body)));
        Reply reply = only();
        EXPECT_EQ(reply.u32(), id);
        return reply;
    }

    void init() {
        ASSERT_TRUE(session->receive(packet(INIT, u32(3))));
        Reply version = only();
        ASSERT_EQ(version.type, VERSION);
        ASSERT_EQ(version.u32(), 3u);
        const std::vector<std::pair<std::string, std::string>> announced = {
            {"limits@openssh.com", "1"},       {"statvfs@openssh.com", "2"},  {"fstatvfs@openssh.com", "2"},
            {"posix-rename@openssh.com", "1"}, {"hardlink@openssh.com", "1"}, {"fsync@openssh.com", "1"}};
        for (const auto& [name, extensionVersion] : announced) {
            ASSERT_EQ(version.str(), name);
            ASSERT_EQ(version.str(), extensionVersion);
        }
        ASSERT_TRUE(version.done()) << "no other extension is announced";
    }

    std::uint32_t status(Reply reply) {
        EXPECT_EQ(reply.type, STATUS);
        return reply.type == STATUS ? reply.u32() : 99;
    }

    std::string open(const std::string& path, std::uint32_t flags, std::uint32_t id = 7) {
        Reply reply = request(OPEN, id, str(path) + u32(flags) + u32(0));
        EXPECT_EQ(reply.type, HANDLE);
        return reply.type == HANDLE ? reply.str() : "";
    }

    // Outside /tmp, the server's second root, so climbing out of the root lands nowhere allowed.
    test::ScratchDir dir;
    fs::path root;
    std::string received;
    std::vector<std::string> logLines;
    int outputCalls = 0;
    std::unique_ptr<SFTPServerSession> session;
};

// init() reads the VERSION reply field by field, the announced extensions
// in their order; here its failures end the test, and nothing follows it.
TEST_F(SFTPServerSessionTest, AnswersVersionThreeAnnouncingItsExtensions) {
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_TRUE(replies().empty()) << "INIT is answered by one VERSION alone";
    EXPECT_EQ(outputCalls, 1);
}

// df on an sshfs mount and sftp's df show what this reply says: it must be
// the file system that holds the path, not a made-up size.
TEST_F(SFTPServerSessionTest, FileSystemStatisticsAreThoseOfThePathsFileSystem) {
    init();
    test::writeFile(root / "f", "x");
    struct statvfs expected {};
    ASSERT_EQ(::statvfs(root.c_str(), &expected), 0);
    std::string handle = open("/f", kRead);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"statvfs@openssh.com", str("/")}, {"fstatvfs@openssh.com", str(handle)}};
    std::uint32_t id = 10;
    for (const auto& [name, argument] : requests) {
        Reply reply = request(EXTENDED, id++, str(name) + argument);
        ASSERT_EQ(reply.type, EXTENDED_REPLY) << name;
        std::vector<std::uint64_t> fields;
        for (int index = 0; index < 11; ++index) fields.push_back(reply.u64());
        EXPECT_TRUE(reply.done()) << name;
        EXPECT_EQ(fields[0], expected.f_bsize) << name;
        EXPECT_EQ(fields[1], expected.f_frsize) << name;
        EXPECT_EQ(fields[2], expected.f_blocks) << name;
        // Free counts move with whatever else writes to the disk meanwhile.
        EXPECT_LE(fields[3], expected.f_blocks) << name;
        EXPECT_LE(fields[4], fields[3]) << name;
        EXPECT_EQ(fields[5], expected.f_files) << name;
        EXPECT_EQ(fields[8], expected.f_fsid) << name;
        EXPECT_EQ(fields[9] & 1, (expected.f_flag & ST_RDONLY) ? 1u : 0u) << name;
        EXPECT_EQ(fields[10], expected.f_namemax) << name;
    }
    EXPECT_EQ(status(request(EXTENDED, 20, str("statvfs@openssh.com") + str("/../.."))), 4u);
    EXPECT_EQ(status(request(EXTENDED, 21, str("statvfs@openssh.com") + str("/missing"))), 2u);
    EXPECT_EQ(status(request(EXTENDED, 22, str("fstatvfs@openssh.com") + str("no-such-handle"))), 4u);
}

// A client sizes its requests by the limits it is told: each must be one the
// session serves whole, or a client that trusts them is cut off or served short.
TEST_F(SFTPServerSessionTest, TheAnnouncedLimitsAreOnesTheSessionServes) {
    init();
    Reply limits = request(EXTENDED, 2, str("limits@openssh.com"));
    ASSERT_EQ(limits.type, EXTENDED_REPLY);
    const std::uint64_t packetLength = limits.u64(), readLength = limits.u64(), writeLength = limits.u64(),
                        handles = limits.u64();
    EXPECT_TRUE(limits.done());
    // At least what the extension asks of a server, and OpenSSH's client's
    // own 255 KiB, so that it uses that.
    EXPECT_GE(packetLength, 34000u);
    EXPECT_GE(readLength, 255u * 1024u);
    EXPECT_GE(writeLength, 255u * 1024u);
    EXPECT_EQ(handles, SFTPProtocol::kMaximumOpenHandles);

    std::string payload(writeLength, '\0');
    for (std::size_t index = 0; index < payload.size(); ++index) payload[index] = static_cast<char>(index * 13);
    std::string handle = open("/f", kRead | kWrite | kCreate, 3);
    std::string write = packet(WRITE, u32(4) + str(handle) + u64(0) + str(payload));
    ASSERT_LE(write.size() - 4, packetLength) << "the largest write fits the announced packet length";
    ASSERT_TRUE(session->receive(write));
    Reply written = only();
    EXPECT_EQ(written.u32(), 4u);
    EXPECT_EQ(status(written), 0u);
    Reply data = request(READ, 5, str(handle) + u64(0) + u32(static_cast<std::uint32_t>(readLength)));
    ASSERT_EQ(data.type, DATA);
    EXPECT_EQ(data.str(), payload.substr(0, readLength));
    EXPECT_TRUE(session->isOpen());
}

TEST_F(SFTPServerSessionTest, AFirstPacketOtherThanInitEndsTheSession) {
    EXPECT_FALSE(session->receive(packet(STAT, u32(1) + str("/"))));
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(session->receive(packet(INIT, u32(3))));
    EXPECT_TRUE(received.empty());
}

TEST_F(SFTPServerSessionTest, RequestsSplitAnywhereGetTheSameRepliesInOrder) {
    test::writeFile(root / "f", "content");
    std::string stream = packet(INIT, u32(3));
    for (std::uint32_t id = 1; id <= 5; ++id) stream += packet(STAT, u32(id) + str(id % 2 ? "/f" : "/missing"));
    for (char byte : stream) ASSERT_TRUE(session->receive(std::string_view(&byte, 1)));
    auto all = replies();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].type, VERSION);
    for (std::uint32_t id = 1; id <= 5; ++id) {
        Reply& reply = all[id];
        EXPECT_EQ(reply.u32(), id);
        if (id % 2) {
            EXPECT_EQ(reply.type, ATTRS);
            EXPECT_EQ(reply.u32() & 1u, 1u);  // the size is there
            EXPECT_EQ(reply.u64(), 7u);
        } else {
            EXPECT_EQ(status(reply), 2u);  // no such file
        }
    }
}

TEST_F(SFTPServerSessionTest, ManyRequestsInOneChunkAreAnsweredInOneOutputCall) {
    init();
    outputCalls = 0;
    std::string burst;
    for (std::uint32_t id = 1; id <= 20; ++id) burst += packet(REALPATH, u32(id) + str("."));
    ASSERT_TRUE(session->receive(burst));
    EXPECT_EQ(outputCalls, 1);
    auto all = replies();
    ASSERT_EQ(all.size(), 20u);
    for (std::uint32_t id = 1; id <= 20; ++id) {
        EXPECT_EQ(all[id - 1].type, NAME);
        EXPECT_EQ(all[id - 1].u32(), id);
        EXPECT_EQ(all[id - 1].u32(), 1u);
        EXPECT_EQ(all[id - 1].str(), "/");
    }
}

// The carrier of a budgeted session keeps what a call did not take and
// hands it in again with the next bytes, the way an SSH channel does.
TEST_F(SFTPServerSessionTest, ABudgetHoldsBackWholeRequestsWithoutLosingOrRepeatingAByte) {
    std::string content(200 * 1024, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>(index % 241);
    test::writeFile(root / "f", content);
    std::string stream = packet(INIT, u32(3)) + packet(OPEN, u32(1) + str("/f") + u32(kRead) + u32(0));
    const std::uint32_t lengths[] = {1000, 30000, 65536};
    for (std::uint32_t id = 2; id < 40; ++id) {
        stream += id % 5 == 0 ? packet(STAT, u32(id) + str("/f"))
                              : packet(READ, u32(id) + str("1") + u64(id * 4000) + u32(lengths[id % 3]));
    }
    std::string expected;
    SFTPServerSession reference(std::make_shared<LocalSFTPDelegate>(root, LocalSFTPDelegate::RootsProvider{},
                                                                    [](const std::string&) {}),
                                std::string("velto"), [&](std::string_view bytes) { expected.append(bytes); });
    ASSERT_TRUE(reference.receive(stream));
    ASSERT_GT(expected.size(), 30u * 1000u) << "the reads were served";
    constexpr std::size_t kLargestReply = 13 + 65536;

    const std::size_t chunks[] = {1, 13, 4096, stream.size()};
    const std::size_t budgets[] = {1, 5000, 100000, std::numeric_limits<std::size_t>::max()};
    for (std::size_t chunk : chunks) {
        for (std::size_t budget : budgets) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " budget " + std::to_string(budget));
            SetUp();
            received.clear();
            std::string held;
            std::size_t delivered = 0;
            while (delivered < stream.size() || !held.empty()) {
                std::size_t next = std::min(chunk, stream.size() - delivered);
                held += stream.substr(delivered, next);
                delivered += next;
                ASSERT_EQ(session->receiveWithin(held, 0), 0u) << "no room, nothing taken";
                std::size_t before = received.size();
                std::size_t taken = session->receiveWithin(held, budget);
                ASSERT_LE(taken, held.size());
                ASSERT_GT(taken, 0u) << "room for a reply always moves the stream on";
                // A request is started only while the replies stay under the budget.
                if (budget != std::numeric_limits<std::size_t>::max()) {
                    ASSERT_LT(received.size() - before, budget + kLargestReply);
                }
                held.erase(0, taken);
            }
            EXPECT_TRUE(session->isOpen());
            EXPECT_EQ(received, expected);
        }
    }
}

TEST_F(SFTPServerSessionTest, WritesAndReadsThroughHandles) {
    init();
    std::string handle = open("/data.bin", kWrite | kCreate | kTruncate);
    std::string payload(256 * 1024, '\0');
    for (std::size_t index = 0; index < payload.size(); ++index) payload[index] = static_cast<char>(index * 7);
    EXPECT_EQ(status(request(WRITE, 8, str(handle) + u64(0) + str(payload))), 0u);
    EXPECT_EQ(status(request(WRITE, 9, str(handle) + u64(payload.size()) + str("tail"))), 0u);
    Reply attributes = request(FSTAT, 10, str(handle));
    ASSERT_EQ(attributes.type, ATTRS);
    attributes.u32();
    EXPECT_EQ(attributes.u64(), payload.size() + 4);
    EXPECT_EQ(status(request(CLOSE, 11, str(handle))), 0u);
    EXPECT_EQ(test::readFile(root / "data.bin"), payload + "tail");

    std::string reading = open("/data.bin", kRead);
    Reply data = request(READ, 12, str(reading) + u64(1000) + u32(5000));
    ASSERT_EQ(data.type, DATA);
    EXPECT_EQ(data.str(), payload.substr(1000, 5000));
    EXPECT_TRUE(data.done());
}

TEST_F(SFTPServerSessionTest, ALongReadIsServedInPartAndTheEndIsReported) {
    init();
    test::writeFile(root / "big", std::string(600 * 1024, 'b'));
    std::string handle = open("/big", kRead);
    Reply first = request(READ, 2, str(handle) + u64(0) + u32(1024 * 1024));
    ASSERT_EQ(first.type, DATA);
    EXPECT_EQ(first.str().size(), 256u * 1024u);
    Reply last = request(READ, 3, str(handle) + u64(512 * 1024) + u32(1024 * 1024));
    ASSERT_EQ(last.type, DATA);
    EXPECT_EQ(last.str().size(), 88u * 1024u);
    EXPECT_EQ(status(request(READ, 4, str(handle) + u64(600 * 1024) + u32(10))), 1u);  // end of file
}

TEST_F(SFTPServerSessionTest, AnOversizedPacketEndsTheSession) {
    init();
    std::uint32_t tooLong = 256 * 1024 + 1024 + 1;
    // Only the length has arrived: the session ends without waiting for the rest.
    EXPECT_FALSE(session->receive(u32(tooLong) + std::string(1, static_cast<char>(WRITE))));
    EXPECT_FALSE(session->isOpen());
    EXPECT_FALSE(session->receive(packet(STAT, u32(1) + str("/"))));
    EXPECT_TRUE(replies().empty());
}

TEST_F(SFTPServerSessionTest, APacketOfTheLargestSizeIsAccepted) {
    init();
    std::string handle = open("/f", kWrite | kCreate);
    std::string body = u32(5) + str(handle) + u64(0);
    std::string data(256 * 1024 + 1024 - 1 - body.size() - 4, 'x');
    std::string write = packet(WRITE, body + str(data));
    ASSERT_EQ(write.size(), 4u + 256 * 1024 + 1024);
    ASSERT_TRUE(session->receive(write));
    Reply reply = only();
    EXPECT_EQ(reply.u32(), 5u);
    EXPECT_EQ(status(reply), 0u);
}

TEST_F(SFTPServerSessionTest, UnknownRequestsAreUnsupported) {
    init();
    EXPECT_EQ(status(request(EXTENDED, 2, str("copy-data") + str("/a") + str("/b"))), 8u);
    EXPECT_EQ(status(request(EXTENDED, 3, str("lsetstat@openssh.com") + str("/a") + u32(0))), 8u);
    EXPECT_EQ(status(request(99, 4, "")), 8u);
    EXPECT_TRUE(session->isOpen());
}

TEST_F(SFTPServerSessionTest, ABadRequestIsAnsweredAndTheSessionGoesOn) {
    init();
    EXPECT_EQ(status(request(OPEN, 2, str("/f"))), 5u);  // flags and attributes missing
    EXPECT_EQ(status(request(READ, 3, str("no-such-handle") + u64(0) + u32(10))), 4u);
    EXPECT_EQ(status(request(CLOSE, 4, str("no-such-handle"))), 4u);
    std::string directory = [&] {
        Reply reply = request(OPENDIR, 5, str("/"));
        return reply.str();
    }();
    EXPECT_EQ(status(request(READ, 6, str(directory) + u64(0) + u32(10))), 4u);  // not a file handle
    EXPECT_EQ(request(REALPATH, 7, str("/")).type, NAME);
}

TEST_F(SFTPServerSessionTest, APathWithANulIsRefusedRatherThanCut) {
    init();
    test::writeFile(root / "a", "keep");
    EXPECT_EQ(status(request(REMOVE, 2, str(std::string("a\0b", 3)))), 5u);
    EXPECT_EQ(test::readFile(root / "a"), "keep");
    EXPECT_EQ(status(request(REMOVE, 3, str("a"))), 0u);
    EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(SFTPServerSessionTest, RequestsWithSeveralFieldsTakeThemInTheClientsOrder) {
    init();
    test::writeFile(root / "f", "content");
    // The link's target comes first, then the link's own path.
    EXPECT_EQ(status(request(SYMLINK, 2, str("/f") + str("/l"))), 0u);
    ASSERT_TRUE(fs::is_symlink(root / "l"));
    EXPECT_EQ(fs::read_symlink(root / "l"), root / "f");
    Reply link = request(READLINK, 3, str("/l"));
    ASSERT_EQ(link.type, NAME);
    EXPECT_EQ(link.u32(), 1u);
    EXPECT_EQ(link.str(), "/f");

    EXPECT_EQ(status(request(RENAME, 4, str("/f") + str("/g"))), 0u);
    EXPECT_FALSE(fs::exists(root / "f"));
    EXPECT_EQ(test::readFile(root / "g"), "content");

    EXPECT_EQ(status(request(SETSTAT, 5, str("/g") + u32(kAttrPermissions) + u32(0600))), 0u);
    EXPECT_EQ(fs::status(root / "g").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::string handle = open("/g", kRead | kWrite);
    EXPECT_EQ(status(request(FSETSTAT, 8, str(handle) + u32(kAttrSize) + u64(3))), 0u);
    EXPECT_EQ(test::readFile(root / "g"), "con");

    EXPECT_EQ(status(request(MKDIR, 9, str("/d/e") + u32(0))), 0u);
    EXPECT_TRUE(fs::is_directory(root / "d" / "e"));
    EXPECT_EQ(status(request(MKDIR, 20, str("/d/e") + u32(0))), 4u);  // FAILURE: it exists
    EXPECT_EQ(status(request(RMDIR, 10, str("/d"))), 4u);  // FAILURE: not empty
    EXPECT_TRUE(fs::is_directory(root / "d" / "e"));
    EXPECT_EQ(status(request(RMDIR, 11, str("/d/e"))), 0u);
    EXPECT_EQ(status(request(RMDIR, 12, str("/d"))), 0u);
    EXPECT_FALSE(fs::exists(root / "d"));
}

// Clients that send the draft's order (link first) get a session that reads it so.
TEST_F(SFTPServerSessionTest, SymlinkTakesItsPathsInTheClientsOrder) {
    struct Case {
        SFTPSymlinkOrder order;
        std::string first, second;
    };
    const Case cases[] = {
        {SFTPSymlinkOrder::targetFirst, "f", "/target-first"},
        {SFTPSymlinkOrder::linkFirst, "/link-first", "f"},
    };
    test::writeFile(root / "f", "content");
    for (const auto& testCase : cases) {
        session = std::make_unique<SFTPServerSession>(
            std::make_shared<LocalSFTPDelegate>(root, LocalSFTPDelegate::RootsProvider{}, [](const std::string&) {}),
            std::string("velto"), [this](std::string_view bytes) { received.append(bytes); }, testCase.order);
        init();
        EXPECT_EQ(status(request(SYMLINK, 2, str(testCase.first) + str(testCase.second))), 0u);
    }
    EXPECT_EQ(fs::read_symlink(root / "target-first"), "f");
    EXPECT_EQ(fs::read_symlink(root / "link-first"), "f");
    EXPECT_EQ(test::readFile(root / "f"), "content");
}

TEST_F(SFTPServerSessionTest, FailuresReachTheClientWithTheStatusOfTheirCause) {
    init();
    test::writeFile(root / "f", "content");
    struct Case {
        const char* what;
        std::uint8_t type;
        std::string body;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"stat of a missing path", STAT, str("/missing"), 2},
        {"lstat of a missing path", LSTAT, str("/missing"), 2},
        {"open of a missing file without create", OPEN, str("/missing") + u32(kRead) + u32(0), 2},
        {"a folder below a file", STAT, str("/f/x"), 2},
        {"a path above the root", STAT, str("/../x"), 4},
        {"removal of the root", REMOVE, str("/"), 4},
        {"removal of the root by another name", RMDIR, str("."), 4},
        {"exclusive create of an existing file", OPEN, str("/f") + u32(kWrite | kCreate | kExclusive) + u32(0), 4},
        {"readlink of a file that is no link", READLINK, str("/f"), 5},
    };
    std::uint32_t id = 2;
    for (const auto& testCase : cases) {
        EXPECT_EQ(status(request(testCase.type, id++, testCase.body)), testCase.status) << testCase.what;
    }
    EXPECT_EQ(test::readFile(root / "f"), "content");
    EXPECT_TRUE(fs::is_directory(root));
}

TEST_F(SFTPServerSessionTest, OpenHandlesAreCapped) {
    init();
    test::writeFile(root / "f", "x");
    std::vector<std::string> handles;
    for (std::size_t index = 0; index < SFTPProtocol::kMaximumOpenHandles; ++index) handles.push_back(open("/f", kRead));
    EXPECT_EQ(session->openHandleCount(), SFTPProtocol::kMaximumOpenHandles);
    EXPECT_EQ(status(request(OPEN, 2, str("/f") + u32(kRead) + u32(0))), 4u);
    EXPECT_EQ(status(request(OPENDIR, 3, str("/"))), 4u);
    EXPECT_EQ(status(request(CLOSE, 4, str(handles.back()))), 0u);
    open("/f", kRead);
}

TEST_F(SFTPServerSessionTest, AFolderIsReadInBatchesUntilTheEnd) {
    init();
    for (int index = 0; index < 85; ++index) test::writeFile(root / ("file" + std::to_string(index)), "");
    Reply opened = request(OPENDIR, 2, str("/"));
    ASSERT_EQ(opened.type, HANDLE);
    std::string handle = opened.str();
    std::vector<std::uint32_t> counts;
    std::vector<std::string> names;
    for (std::uint32_t id = 3;; ++id) {
        Reply reply = request(READDIR, id, str(handle));
        if (reply.type != NAME) {
            EXPECT_EQ(status(reply), 1u);
            break;
        }
        std::uint32_t count = reply.u32();
        counts.push_back(count);
        for (std::uint32_t entry = 0; entry < count; ++entry) {
            std::string name = reply.str();
            names.push_back(name);
            std::string longName = reply.str();
            const bool isFile = name.rfind("file", 0) == 0;
            EXPECT_EQ(longName.rfind(isFile ? "-rw-" : "drwx", 0), 0u) << longName;
            EXPECT_TRUE(longName.ends_with(" " + name)) << longName;
            std::uint32_t flags = reply.u32();
            EXPECT_EQ(flags, 0x0Fu);  // size, owner and group, permissions, times
            reply.u64();
            EXPECT_EQ(reply.u32(), ::geteuid()) << name;
            EXPECT_EQ(reply.u32(), ::getegid()) << name;
            EXPECT_EQ(S_ISREG(reply.u32()), isFile) << name;
            reply.u32();
            reply.u32();
        }
        EXPECT_TRUE(reply.done());
    }
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{40, 40, 7}));
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    EXPECT_EQ(names[2], "file0");
}

// sshfs replaces files (sed -i, mv -f, git's lock files), links git's
// objects into place and passes fsync on, through these three extensions.
TEST_F(SFTPServerSessionTest, ReplacingRenameHardLinkAndFsyncAreServed) {
    init();
    test::writeFile(root / "config.lock", "new");
    test::writeFile(root / "config", "old");
    EXPECT_EQ(status(request(RENAME, 2, str("/config.lock") + str("/config"))), 4u) << "RENAME never replaces";
    EXPECT_EQ(status(request(EXTENDED, 3, str("posix-rename@openssh.com") + str("/config.lock") + str("/config"))),
              0u);
    EXPECT_EQ(test::readFile(root / "config"), "new");
    EXPECT_FALSE(fs::exists(root / "config.lock"));
    EXPECT_EQ(status(request(EXTENDED, 4, str("hardlink@openssh.com") + str("/config") + str("/objects-entry"))),
              0u);
    EXPECT_TRUE(fs::equivalent(root / "config", root / "objects-entry"));
    std::string handle = open("/config", kRead | kWrite, 5);
    EXPECT_EQ(status(request(WRITE, 6, str(handle) + u64(0) + str("NEW"))), 0u);
    EXPECT_EQ(status(request(EXTENDED, 7, str("fsync@openssh.com") + str(handle))), 0u);
    EXPECT_EQ(status(request(EXTENDED, 8, str("fsync@openssh.com") + str("no-such-handle"))), 4u);
    EXPECT_EQ(test::readFile(root / "objects-entry"), "NEW");
    // Paths that climb out, as the other requests refuse them.
    EXPECT_EQ(status(request(EXTENDED, 9, str("posix-rename@openssh.com") + str("/config") + str("/../../x"))), 4u);
    EXPECT_EQ(status(request(EXTENDED, 10, str("hardlink@openssh.com") + str("/../../x") + str("/y"))), 4u);
    EXPECT_EQ(status(request(EXTENDED, 11, str("posix-rename@openssh.com") + str("/config"))), 5u);  // no new path
    EXPECT_TRUE(fs::exists(root / "config"));
    EXPECT_TRUE(session->isOpen());
}

// A session the client broke says why in the log, in numbers only: the
// client's bytes themselves are never written there.
TEST_F(SFTPServerSessionTest, ASessionEndedForBadInputLogsWhy) {
    struct Case {
        bool initFirst;
        std::string bytes;
        std::string line;
    };
    const std::vector<Case> cases = {
        {false, packet(STAT, u32(1) + str("/\n forged line")),
         "SFTP session closed: its first packet is of type 17, not INIT"},
        {true, u32(256 * 1024 + 1024 + 1), "SFTP session closed: a packet length of 263169 bytes (at most 263168)"},
        {true, u32(0), "SFTP session closed: a packet length of 0 bytes (at most 263168)"},
        {true, packet(INIT, u32(3)), "SFTP session closed: a second INIT"},
        {true, packet(STAT, "ab"), "SFTP session closed: a packet of type 17 too short for a request id"},
    };
    for (const auto& c : cases) {
        SetUp();
        logLines.clear();
        if (c.initFirst) init();
        EXPECT_FALSE(session->receive(c.bytes)) << c.line;
        EXPECT_EQ(logLines, std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace velto
