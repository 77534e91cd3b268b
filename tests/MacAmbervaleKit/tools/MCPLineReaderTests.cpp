#include "MacAmbervaleKit/tools/MCPLineReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/ProcessSignals.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A pipe whose writing end a thread feeds with the given writes, closing it
// afterwards only when asked.
class FedPipe {
public:
    FedPipe(std::vector<std::string> writes, bool closeAfter) {
        // A writer still feeding when the reader's end closes gets EPIPE, as
        // in the host, which ignores SIGPIPE, instead of the signal.
        ProcessSignals::ignoreSIGPIPE();
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        write_ = fds[1];
        writer_ = std::thread([this, writes = std::move(writes), closeAfter] {
            for (const auto& bytes : writes) {
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t put = ::write(write_, bytes.data() + done, bytes.size() - done);
                    if (put <= 0) return;
                    done += static_cast<std::size_t>(put);
                }
            }
            if (closeAfter) closeWriter();
        });
    }
    ~FedPipe() {
        // The reader's end goes first so that a writer blocked on a full pipe returns.
        ::close(read_);
        writer_.join();
        closeWriter();
    }
    int readEnd() const { return read_; }

private:
    void closeWriter() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    int read_ = -1;
    int write_ = -1;
    std::thread writer_;
};

struct ReadCase {
    const char* name;
    std::vector<std::string> writes;
    bool closeAfter;
    std::vector<std::optional<std::string>> lines;
};

class MCPLineReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MCPLineReaderCases, GivesTheLinesInOrder) {
    const auto& c = GetParam();
    FedPipe pipe(c.writes, c.closeAfter);
    MCPLineReader reader(pipe.readEnd());
    for (const auto& expected : c.lines) EXPECT_EQ(reader.readLine(5s), expected);
}

const std::string kHalfLine = R"({"jsonrpc":"2.0",)";
const std::string kBigLine = std::string(1'000'000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, MCPLineReaderCases,
    ::testing::Values(
        ReadCase{"SplitLineIsWholeOnceItsFeedArrives", {kHalfLine, "\"id\":1}\n"}, false,
                 {kHalfLine + "\"id\":1}"}},
        ReadCase{"NotificationAndReplyInOneWriteAreBothRead",
                 {"{\"method\":\"n\"}\n{\"id\":1}\r\n"}, false, {"{\"method\":\"n\"}", "{\"id\":1}\r"}},
        ReadCase{"InvalidUTF8LineIsDroppedAndTheNextOneRead", {"bad \xff\xfe\nok\n"}, true,
                 {std::nullopt, "ok"}},
        ReadCase{"ClosedStreamGivesNothingAtOnce", {"partial"}, true, {std::nullopt, std::nullopt}},
        ReadCase{"ThreeMillionBytesWithAFeedGiveTheLineBeforeIt",
                 {kBigLine + "\n" + std::string(1'999'999, 'b')}, true, {kBigLine}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MCPLineReader, ExactlyTheLimitWithoutAFeedIsGatheredWithoutFailing) {
    FedPipe pipe({std::string(MCPLineReader::kMaxLineBytes, 'x')}, true);
    MCPLineReader reader(pipe.readEnd());
    // The pipe holds far less than the limit at a time, so the reader gathers
    // across many reads until the writer closes.
    while (!reader.atEnd()) EXPECT_EQ(reader.readLine(5s), std::nullopt);
}

TEST(MCPLineReader, OneByteOverTheLimitWithoutAFeedFailsWithCode4) {
    FedPipe pipe({std::string(MCPLineReader::kMaxLineBytes + 1, 'x')}, true);
    MCPLineReader reader(pipe.readEnd());
    std::optional<Error> failure;
    try {
        while (!reader.atEnd()) reader.readLine(5s);
    } catch (const Error& error) {
        failure = error;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->domain(), "MCPProxy");
    EXPECT_EQ(failure->code(), 4);
    EXPECT_EQ(failure->message(), "MCP stdout line too large");
}

TEST(MCPLineReader, AnOpenQuietStreamGivesNothingAfterTheTimeOutAndKeepsThePartialLine) {
    FedPipe pipe({"{\"id\":"}, false);
    MCPLineReader reader(pipe.readEnd());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.readLine(100ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(reader.atEnd());
}

}  // namespace
}  // namespace velto
