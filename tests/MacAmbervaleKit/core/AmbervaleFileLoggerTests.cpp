#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "support/FakeFileManager.hpp"
#include "support/FakeSystemLog.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Logger = AmbervaleFileLogger;
namespace fs = std::filesystem;

// Bytes with no line structure, so a cut at the wrong byte cannot go unnoticed.
std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>('!' + (state >> 16) % 90);
    }
    return bytes;
}

class AmbervaleFileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::setLogsFolderForTesting(logs);
        Logger::setSystemLogForTesting(systemLog);
    }
    void TearDown() override {
        Logger::setLogsFolderForTesting(temp / "unused");
        Logger::setSystemLogForTesting(nullptr);
    }

    std::string logText() const { return test::readFile(logs / "ambervale.log"); }

    test::TempDir temp;
    fs::path logs = temp / "Logs";
    std::shared_ptr<FakeSystemLog> systemLog = std::make_shared<FakeSystemLog>();
};

TEST_F(AmbervaleFileLoggerTest, WritesStampedLinesInSubmissionOrder) {
    const auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    Logger::logLine("first part\nsecond part", "agent");
    Logger::logLine("  kept as is  ", "ssh");
    Logger::logLineSync("synchronous", "crash");
    const auto after = std::chrono::system_clock::now();

    EXPECT_EQ(Logger::logFileURL(), logs / "ambervale.log");
    const auto lines = test::splitLines(logText());
    ASSERT_EQ(lines.size(), 3u) << logText();
    const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[([a-z]+)\] (.*))");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"agent", "first part\\nsecond part"}, {"ssh", "  kept as is  "}, {"crash", "synchronous"}};
    // A line feed inside a message is written as "\n": one call, one line.
    const std::size_t stampedLines[] = {0, 1, 2};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[stampedLines[i]], match, stamped)) << lines[stampedLines[i]];
        const auto stamp = parseISO8601(match[1].str());
        ASSERT_TRUE(stamp);
        EXPECT_GE(*stamp, before);
        EXPECT_LE(*stamp, after);
        EXPECT_EQ(match[2].str(), expected[i].first);
        EXPECT_EQ(match[3].str(), expected[i].second);
    }

    // The mirror carries the same pairs, without the stamp.
    EXPECT_EQ(systemLog->lines(), (std::vector<FakeSystemLog::Line>{
                                      {"first part\\nsecond part", "agent"},
                                      {"  kept as is  ", "ssh"},
                                      {"synchronous", "crash"},
                                  }));
}

// The signals each of this process's threads other than the calling one
// blocks, from /proc (bit n-1 stands for signal n).
std::map<pid_t, unsigned long long> blockedSignalsOfOtherThreads() {
    std::map<pid_t, unsigned long long> blocked;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid == self) continue;
        std::istringstream status(test::readFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) blocked[tid] = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return blocked;
}

// A program that stops on SIGTERM through sigwait blocks it in its own
// threads; the log's writer, started by whatever logs first, must not be
// the thread the kernel hands the signal to, or the program dies of it.
TEST_F(AmbervaleFileLoggerTest, TheWriterThreadTakesNoSignalMeantForTheProcess) {
    // Logging from a thread that blocks nothing, as a program's first line may.
    sigset_t none;
    sigset_t previous;
    sigemptyset(&none);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, &previous), 0);
    Logger::logLineSync("started", "app");
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    const auto others = blockedSignalsOfOtherThreads();
    ASSERT_FALSE(others.empty()) << "the writer thread should be running";
    for (const auto& [tid, mask] : others) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
            EXPECT_TRUE(mask & (1ULL << (signal - 1))) << "thread " << tid << " takes signal " << signal;
        }
    }
}

// Messages carry text that clients chose (user names, request ids, paths):
// whatever they hold, each call is one line of the file, and no line can be
// made to start with a stamp of the sender's choosing.
TEST_F(AmbervaleFileLoggerTest, ControlCharactersAreEscapedSoEachCallIsOneLine) {
    const std::string forged = "2026-12-13T10:00:00Z [auth] SSH auth OK user=velto via=password";
    struct Case {
        std::string message;
        std::string category;
        std::string writtenMessage;
        std::string writtenCategory;
    };
    const Case cases[] = {
        {"SSH auth FAIL user=x\n" + forged + " via=password", "auth",
         "SSH auth FAIL user=x\\n" + forged + " via=password", "auth"},
        {"id=1\r\n" + forged, "agent", "id=1\\r\\n" + forged, "agent"},
        {"id=1\r" + forged, "agent", "id=1\\r" + forged, "agent"},
        {"cmd=\x1b[2J\x1b[H" + forged, "ssh", "cmd=\\x1b[2J\\x1b[H" + forged, "ssh"},
        {std::string("nul\0cut\x01\x07\x08\v\f\x1f\x7f|\tend", 19), "exec",
         "nul\\x00cut\\x01\\x07\\x08\\x0b\\x0c\\x1f\\x7f|\\tend", "exec"},
        // Line breaks to text widgets and splitters, and C1 controls to terminals.
        {"a\u0085" + forged, "sftp", "a\\u0085" + forged, "sftp"},
        {"b\u2028" + forged + "\u2029c\u009b2J", "sftp", "b\\u2028" + forged + "\\u2029c\\u009b2J", "sftp"},
        // Bytes that are no UTF-8 are shown as bytes; the file stays UTF-8.
        {"bad \xff\xc0\x80 cut \xe2\x82", "x", "bad \\xff\\xc0\\x80 cut \\xe2\\x82", "x"},
        {"path=C:\\Users\\n\\x1b caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \"q\" \u00a0 \u0627\u0644",
         "files",
         "path=C:\\Users\\n\\x1b caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \"q\" \u00a0 \u0627\u0644",
         "files"},
        // Format characters reorder or hide what a reader sees: "user=evil"
        // with a right-to-left override reads as something else.
        {"user=\u202elive\u202c ok", "auth", "user=\\u202elive\\u202c ok", "auth"},
        {"a\u202a\u202b\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061cb", "auth",
         "a\\u202a\\u202b\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061cb", "auth"},
        {"zero\u200bwidth\u200d\ufeff\u00ad tag\U000e0041", "ssh",
         "zero\\u200bwidth\\u200d\\ufeff\\u00ad tag\\U000e0041", "ssh"},
        {"subject=hi", "auth\n" + forged, "subject=hi", "auth\\n" + forged},
    };
    std::vector<FakeSystemLog::Line> mirrored;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Both entry points, so neither can bypass the escaping.
        if (i % 2 == 0) Logger::logLine(cases[i].message, cases[i].category);
        else Logger::logLineSync(cases[i].message, cases[i].category);
        mirrored.push_back({cases[i].writtenMessage, cases[i].writtenCategory});
    }
    Logger::logLineSync("end", "test");
    mirrored.push_back({"end", "test"});

    const std::string text = logText();
    const auto lines = test::splitLines(text);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << text;
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(lines[i].rfind(forged, 0), 0u);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(lines[i], match, stamp, std::regex_constants::match_continuous)) << lines[i];
        EXPECT_EQ(lines[i].substr(match.length()),
                  "[" + cases[i].writtenCategory + "] " + cases[i].writtenMessage);
    }
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char c) {
                                const auto byte = static_cast<unsigned char>(c);
                                return (byte < 0x20 && c != '\n') || byte == 0x7f;
                            }),
              0);
    EXPECT_EQ(systemLog->lines(), mirrored);
}

TEST_F(AmbervaleFileLoggerTest, LinesFromManyThreadsStayWholeAndInOrder) {
    constexpr int kThreads = 6, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Logger::logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                    std::string(static_cast<std::size_t>(50 + i % 200), 'x'),
                                "load");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Logger::logLineSync("done", "load");

    const auto lines = test::splitLines(logText());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines + 1));
    const std::regex shape(R"(\S+ \[load\] thread (\d) line (\d+) (x+))");
    std::map<int, int> next;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        const int thread = std::stoi(match[1].str()), line = std::stoi(match[2].str());
        EXPECT_EQ(line, next[thread]++) << "thread " << thread;
        EXPECT_EQ(match[3].length(), 50 + line % 200);
    }
}

TEST_F(AmbervaleFileLoggerTest, CutsTheFileToItsLastMillionBytesOncePastTwoMillion) {
    // "<20-byte stamp> [t] m\n" is 27 bytes.
    constexpr std::size_t kLine = 27;
    struct Case {
        std::size_t sizeAfterAppend;
        bool cut;
    };
    for (const Case c : {Case{2000000, false}, Case{2000001, true}, Case{2000060, true}}) {
        SCOPED_TRACE(c.sizeAfterAppend);
        fs::create_directories(logs);
        // A multi-byte character straddles the cut: it is split, not kept whole.
        std::string before = patternBytes(c.sizeAfterAppend - kLine);
        if (c.cut) before.replace(c.sizeAfterAppend - 1000001, 3, "\xE2\x82\xAC");
        test::writeFile(logs / "ambervale.log", before);

        Logger::logLineSync("m", "t");

        const std::string after = logText();
        if (!c.cut) {
            ASSERT_EQ(after.size(), 2000000u);
            EXPECT_EQ(after.substr(0, before.size()), before);
            continue;
        }
        ASSERT_EQ(after.size(), 1000000u);
        const std::string line = after.substr(after.size() - kLine);
        EXPECT_NE(line.find(" [t] m\n"), std::string::npos) << line;
        const std::string whole = before + line;
        EXPECT_TRUE(after == whole.substr(whole.size() - 1000000)) << "the cut is not the last 1000000 bytes";
        EXPECT_EQ(after.substr(0, 2), "\x82\xAC");
        // What was cut away is the older part, byte for byte.
        const std::string older = test::readFile(logs / "ambervale.log.1");
        EXPECT_TRUE(older == whole.substr(0, whole.size() - 1000000)) << "the older part is not the bytes before";
        fs::remove_all(logs);
    }
}

// A flood of lines after an important one, enough to pass the size once:
// the line is no longer in the log but in the older part.
TEST_F(AmbervaleFileLoggerTest, AnEarlierLineSurvivesARotationInTheOlderPart) {
    Logger::logLine("lan_credential_denied method=mac.stream.setTarget pinPresent=true", "auth");
    const std::string filler(40, 'x');
    for (int i = 0; i < 30000; ++i) Logger::logLine("refused " + std::to_string(i) + " " + filler, "input");
    Logger::logLineSync("end", "t");

    const std::string current = logText();
    const std::string older = test::readFile(logs / "ambervale.log.1");
    EXPECT_LT(current.size(), Logger::kTrimThreshold);
    EXPECT_GT(older.size(), 0u);
    const std::string denied = "[auth] lan_credential_denied method=mac.stream.setTarget";
    EXPECT_EQ(current.find(denied), std::string::npos);
    EXPECT_NE(older.find(denied), std::string::npos);
    // The two files join without a gap: every line is there once.
    const std::string both = older + current;
    EXPECT_EQ(both.find(denied), 21u);
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 30002);
}

// Each cut joins the end of "ambervale.log.1", which the log continues byte
// for byte, until that copy would pass its limit: then the copies move one
// place on, the fifth is dropped, and the cut begins a new first copy.
TEST_F(AmbervaleFileLoggerTest, OlderPartsGatherInTheFirstCopyThenMoveOnUpToTheFifth) {
    fs::create_directories(logs);
    const fs::path older = logs / "ambervale.log.1";
    test::writeFile(logs / "ambervale.log", "first " + patternBytes(2000000));
    Logger::logLineSync("a", "t");
    const std::string afterFirst = test::readFile(older);
    EXPECT_EQ(afterFirst.rfind("first ", 0), 0u);

    test::writeFile(logs / "ambervale.log", "second " + patternBytes(2000000));
    Logger::logLineSync("b", "t");
    const std::string gathered = test::readFile(older);
    EXPECT_EQ(gathered.substr(0, afterFirst.size()), afterFirst) << "the first cut is still there";
    EXPECT_EQ(gathered.find("second ", afterFirst.size()), afterFirst.size()) << "the second follows it";
    const std::string second = "second " + patternBytes(2000000);
    const std::string joined = gathered.substr(afterFirst.size()) + logText();
    EXPECT_TRUE(joined.compare(0, second.size(), second) == 0) << "the log continues the first copy byte for byte";

    // Five copies, the first nearly full: the next cut moves them all on.
    const std::uintmax_t nearlyFull = Logger::kOlderCopyLimit - 500000;
    test::writeFile(older, "copy1 " + patternBytes(nearlyFull - 6));
    for (int copy = 2; copy <= 5; ++copy) {
        test::writeFile(logs / ("ambervale.log." + std::to_string(copy)), "copy" + std::to_string(copy) + "\n");
    }
    test::writeFile(logs / "ambervale.log", "third " + patternBytes(2000000));
    Logger::logLineSync("c", "t");

    EXPECT_EQ(test::readFile(older).rfind("third ", 0), 0u) << "the cut begins a new first copy";
    EXPECT_EQ(test::readFile(logs / "ambervale.log.2").rfind("copy1 ", 0), 0u);
    for (int copy = 3; copy <= 5; ++copy) {
        EXPECT_EQ(test::readFile(logs / ("ambervale.log." + std::to_string(copy))),
                  "copy" + std::to_string(copy - 1) + "\n");
    }
    std::vector<std::string> names;
    std::uintmax_t total = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(entry.file_size(), Logger::kOlderCopyLimit) << entry.path();
        total += entry.file_size();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ambervale.log", "ambervale.log.1", "ambervale.log.2",
                                               "ambervale.log.3", "ambervale.log.4", "ambervale.log.5"}))
        << "the oldest copy went";
    EXPECT_LE(total, Logger::kTrimThreshold + Logger::kOlderCopies * Logger::kOlderCopyLimit);
}

TEST_F(AmbervaleFileLoggerTest, RecreatesADeletedLogsFolder) {
    Logger::logLineSync("before", "x");
    fs::remove_all(logs);
    Logger::logLineSync("after", "x");
    const auto lines = test::splitLines(logText());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[x] after"), std::string::npos);
}

// The writer keeps the file open between lines; whatever happened to the
// path meanwhile, the next line goes to the file the path names now.
TEST_F(AmbervaleFileLoggerTest, FollowsTheLogFileWhenItIsMovedOrReplaced) {
    const fs::path file = logs / "ambervale.log";
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"moved away", [&] { fs::rename(file, logs / "ambervale.log.1"); }},
        {"replaced", [&] {
             test::writeFile(logs / "new", "replacement\n");
             fs::rename(logs / "new", file);
         }},
        {"removed", [&] { fs::remove(file); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Logger::logLineSync("before", "x");
        change();
        Logger::logLineSync("after", "x");
        const std::string text = logText();
        EXPECT_EQ(text.find("[x] before"), std::string::npos) << text;
        EXPECT_NE(text.find("[x] after\n"), std::string::npos) << text;
        for (const auto& other : fs::directory_iterator(logs)) {
            if (other.path() == file) continue;
            EXPECT_EQ(test::readFile(other.path()).find("after"), std::string::npos) << other.path();
        }
        fs::remove_all(logs);
    }
}

TEST_F(AmbervaleFileLoggerTest, NeverFailsWhenTheFolderCannotBeUsed) {
    const fs::path notAFolder = temp / "plain-file";
    test::writeFile(notAFolder, "x");
    Logger::setLogsFolderForTesting(notAFolder / "Logs");
    Logger::logLine("lost", "x");
    Logger::logLineSync("lost too", "x");
    EXPECT_EQ(Logger::logTail(12000), "(no log yet)");
    EXPECT_EQ(Logger::saveClientReport("body", "src", std::nullopt).parent_path(), notAFolder / "Logs" / "reports");
    EXPECT_EQ(test::readFile(notAFolder), "x");
}

TEST_F(AmbervaleFileLoggerTest, AFIFOInPlaceOfTheLogStallsNothing) {
    fs::create_directories(logs);
    ASSERT_EQ(::mkfifo((logs / "ambervale.log").c_str(), 0600), 0);
    Logger::logLine("dropped", "x");
    Logger::logLineSync("dropped too", "x");
    EXPECT_EQ(Logger::logTail(12000), "(no log yet)");
}

// Standard error of this process, caught in a file while the object lives.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const fs::path& file) : saved_(::dup(2)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStandardError() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_;
};

std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> messages;
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[([a-z]+)\] (.*))");
    for (const auto& line : test::splitLines(text)) {
        std::smatch match;
        messages.push_back(std::regex_match(line, match, stamped) ? match[1].str() + ": " + match[2].str()
                                                                  : "NOT A LOG LINE: " + line);
    }
    return messages;
}

// A full disk loses lines, never silently: the caller of a synchronous line
// hears it, the cause goes to standard error, and the first line written
// afterwards is preceded by the count of the lost ones.
TEST_F(AmbervaleFileLoggerTest, LinesLostToAFullDiskAreCountedOnTheNextLineWritten) {
    fs::create_directories(logs);
    fs::create_symlink("/dev/full", logs / "ambervale.log");
    {
        CapturedStandardError captured(temp / "stderr");
        EXPECT_FALSE(Logger::logLineSync("lost one", "test"));
        Logger::logLine("lost two", "test");
        EXPECT_FALSE(Logger::logLineSync("lost three", "test"));
    }
    EXPECT_NE(test::readFile(temp / "stderr").find("cannot be written (No space left on device)"), std::string::npos)
        << test::readFile(temp / "stderr");

    fs::remove(logs / "ambervale.log");
    EXPECT_TRUE(Logger::logLineSync("back", "test"));
    EXPECT_EQ(messagesOf(logText()),
              (std::vector<std::string>{
                  "log: 3 log lines were lost while the log could not be written (No space left on device)",
                  "test: back"}));
}

// A batch the disk takes only part of is cut back to the last whole line:
// the part written never joins the first line written once there is room.
TEST_F(AmbervaleFileLoggerTest, ALineCutShortByAFullDiskNeverJoinsTheNextOne) {
    ASSERT_TRUE(Logger::logLineSync("before", "test"));
    const auto size = fs::file_size(logs / "ambervale.log");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved;
    tight.rlim_cur = size + 16;  // room for a few bytes of the next line only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool written = Logger::logLineSync(std::string(200, 'x'), "test");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(fs::file_size(logs / "ambervale.log"), size);

    EXPECT_TRUE(Logger::logLineSync("after", "test"));
    EXPECT_EQ(messagesOf(logText()),
              (std::vector<std::string>{"test: before",
                                        "log: 1 log line was lost while the log could not be written (File too large)",
                                        "test: after"}));
}

TEST_F(AmbervaleFileLoggerTest, LogTailShowsWholeLinesOfTheEnd) {
    fs::create_directories(logs);
    EXPECT_EQ(Logger::logTail(12000), "(no log yet)");
    test::writeFile(logs / "ambervale.log", "");
    EXPECT_EQ(Logger::logTail(12000), "(no log yet)");

    // Under the limit: everything, including a partial first line.
    std::string small = "partial line\n";
    while (small.size() < 5000) small += "line " + std::to_string(small.size()) + "\n";
    test::writeFile(logs / "ambervale.log", small);
    EXPECT_EQ(Logger::logTail(12000), small);

    std::string big;
    for (int i = 0; big.size() < 50000; ++i) big += "entry " + std::to_string(i) + " " + std::string(40, '-') + "\n";
    test::writeFile(logs / "ambervale.log", big);
    const std::string tail = Logger::logTail(12000);
    EXPECT_LE(tail.size(), 12000u);
    EXPECT_GT(tail.size(), 12000u - 60);
    EXPECT_EQ(tail.rfind("entry ", 0), 0u) << tail.substr(0, 40);
    ASSERT_GE(big.size(), tail.size());
    EXPECT_EQ(big.substr(big.size() - tail.size()), tail);
    EXPECT_EQ(big[big.size() - tail.size() - 1], '\n');

    // A cut inside a single long line keeps that line's end.
    test::writeFile(logs / "ambervale.log", std::string(30000, 'a'));
    EXPECT_EQ(Logger::logTail(100), std::string(100, 'a'));
}

// Just after a rotation the log is short; the view still shows the lines
// before it, from the older part, as one text.
TEST_F(AmbervaleFileLoggerTest, LogTailReachesIntoTheOlderPartWhenTheLogIsShort) {
    fs::create_directories(logs);
    test::writeFile(logs / "ambervale.log.1", "old 1\nold 2\nsplit ");
    test::writeFile(logs / "ambervale.log", "line\nnew\n");
    EXPECT_EQ(Logger::logTail(12000), "old 1\nold 2\nsplit line\nnew\n");
    // Cut inside the older part: the view starts at its next whole line.
    EXPECT_EQ(Logger::logTail(22), "old 2\nsplit line\nnew\n");
    // The log alone is long enough: the older part is not read.
    EXPECT_EQ(Logger::logTail(5), "new\n");
    // Without a log there is nothing to show, whatever the older part holds.
    fs::remove(logs / "ambervale.log");
    EXPECT_EQ(Logger::logTail(12000), "(no log yet)");
}

TEST_F(AmbervaleFileLoggerTest, LogTailReplacesInvalidUTF8) {
    fs::create_directories(logs);
    const std::string R = "\xEF\xBF\xBD";
    test::writeFile(logs / "ambervale.log", "ab\xFF" "cd \xE2\x82\xAC\n");
    EXPECT_EQ(Logger::logTail(12000), "ab" + R + "cd \xE2\x82\xAC\n");
    // A character cut in half by the tail: its remains become one replacement
    // character on the dropped first line.
    test::writeFile(logs / "ambervale.log", "x\xE2\x82\xAC" "first\nsecond\n");
    EXPECT_EQ(Logger::logTail(14), "second\n");
    // Without a line feed the cut text is kept whole, lone continuation bytes replaced.
    test::writeFile(logs / "ambervale.log", "abc\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(Logger::logTail(5), R + R + "\xE2\x82\xAC");
}

TEST_F(AmbervaleFileLoggerTest, SavesClientReportsAsMarkdown) {
    const auto before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const fs::path file =
        Logger::saveClientReport("line one\nline two", "ide/build log", std::string("  Build failed \n\t"));
    const auto after = std::chrono::system_clock::now();

    ASSERT_EQ(file.parent_path(), logs / "reports");
    const std::string name = file.filename().string();
    std::smatch match;
    const std::regex nameShape(R"((\d{4}-\d\d-\d\dT\d\d)-(\d\d)-(\d\dZ)-ide-build-log\.md)");
    ASSERT_TRUE(std::regex_match(name, match, nameShape)) << name;
    const auto nameStamp = parseISO8601(match[1].str() + ":" + match[2].str() + ":" + match[3].str());
    ASSERT_TRUE(nameStamp);
    EXPECT_GE(*nameStamp, before);
    EXPECT_LE(*nameStamp, after);

    const std::string content = test::readFile(file);
    const std::regex shape(
        "# Build failed\n\n- \\*\\*Received:\\*\\* (\\S+)\n- \\*\\*Source:\\*\\* ide/build log\n"
        "- \\*\\*Mac path:\\*\\* (.*)\n\n---\n\nline one\nline two\n");
    ASSERT_TRUE(std::regex_match(content, match, shape)) << content;
    const auto received = parseISO8601(match[1].str());
    ASSERT_TRUE(received);
    EXPECT_GE(*received, *nameStamp);
    EXPECT_LE(*received, after);
    EXPECT_EQ(match[2].str(), file.string());

    Logger::logLineSync("flush", "test");
    EXPECT_NE(logText().find("[client-report] client report saved " + name + " (17 bytes)\n"), std::string::npos)
        << logText();
}

TEST_F(AmbervaleFileLoggerTest, ClientReportNamesAndHeadings) {
    struct Case {
        std::string source;
        std::optional<std::string> title;
        std::string body;
        std::string nameEnd;
        std::string heading;
        std::size_t bodyBytes;
    };
    std::string longSource;
    for (int i = 0; i < 30; ++i) longSource += "\xC3\xA9";  // é
    const Case cases[] = {
        {"a b/c", std::nullopt, "\xC3\xA9", "-a-b-c.md", "# Velto client report\n", 2},
        {"tool", std::string(" \n\t \r\n"), "", "-tool.md", "# Velto client report\n", 0},
        {longSource, std::string("T"), "x", "-" + longSource.substr(0, 48) + ".md", "# T\n", 1},
        {std::string("nul\0in/name", 11), std::string("ok"), "y", "-nul-in-name.md", "# ok\n", 1},
        {"../../escape", std::nullopt, "z", "-..-..-escape.md", "# Velto client report\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nameEnd);
        const fs::path file = Logger::saveClientReport(c.body, c.source, c.title);
        const std::string name = file.filename().string();
        EXPECT_EQ(file.parent_path(), logs / "reports");
        ASSERT_GE(name.size(), c.nameEnd.size());
        EXPECT_EQ(name.substr(name.size() - c.nameEnd.size()), c.nameEnd);
        const std::string content = test::readFile(file);
        EXPECT_EQ(content.rfind(c.heading, 0), 0u) << content;
        EXPECT_EQ(content.substr(content.size() - c.body.size() - 1), c.body + "\n");
        Logger::logLineSync("flush", "test");
        EXPECT_NE(logText().find(" saved " + name + " (" + std::to_string(c.bodyBytes) + " bytes)"), std::string::npos);
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(logs / "reports")) ++files;
    EXPECT_EQ(files, std::size(cases));
}

TEST_F(AmbervaleFileLoggerTest, RevealsTheLogFileAndTheReportsFolder) {
    auto files = std::make_shared<FakeFileManager>();
    Logger::setFileManagerForTesting(files);
    Logger::revealLogInFinder();
    Logger::revealReportsInFinder();
    Logger::setFileManagerForTesting(nullptr);
    EXPECT_EQ(files->revealed(), (std::vector<fs::path>{logs / "ambervale.log", logs / "reports"}));
    EXPECT_TRUE(fs::is_directory(logs / "reports"));
}

// A forked child has no logger thread; its lines must still reach the file
// instead of waiting forever for a writer that does not exist.
TEST_F(AmbervaleFileLoggerTest, LogsFromAForkedChild) {
    Logger::logLineSync("parent", "fork");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Logger::logLine("child async", "fork");
        Logger::logLineSync("child sync", "fork");
        ::_exit(0);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, 60000);
    ::close(pidfd);
    if (ready != 1) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(ready, 1) << "the child hung while logging";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = logText();
    EXPECT_NE(text.find("[fork] child async\n"), std::string::npos);
    EXPECT_NE(text.find("[fork] child sync\n"), std::string::npos);
}

}  // namespace
}  // namespace velto
