#include "platform/AtomicFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicFileTests, WritesExactlyTheRequestedModeWhateverTheUmask) {
    test::TempDir dir;
    mode_t old = ::umask(0077);
    AtomicFile::write(dir / "shared.json", "{}", 0644);
    ::umask(0);
    AtomicFile::write(dir / "private.json", "{}", 0600);
    ::umask(old);
    EXPECT_EQ(test::modeOf(dir / "shared.json"), 0644u);
    EXPECT_EQ(test::modeOf(dir / "private.json"), 0600u);
}

TEST(AtomicFileTests, ReplacesContentAndModeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    test::writeFile(dir / "doc.json", "old content that is longer than the new one");
    ::chmod((dir / "doc.json").c_str(), 0644);
    AtomicFile::write(dir / "doc.json", "new", 0600);
    EXPECT_EQ(test::readFile(dir / "doc.json"), "new");
    EXPECT_EQ(test::modeOf(dir / "doc.json"), 0600u);
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFileTests, FailureLeavesTheOldFileAndNoTemporaryFile) {
    test::TempDir dir;
    fs::create_directory(dir / "folder");
    test::writeFile(dir / "folder" / "inside", "keep");
    try {
        AtomicFile::write(dir / "folder", "data", 0600);
        FAIL() << "writing over a folder must fail";
    } catch (const AtomicFileError& e) {
        EXPECT_EQ(e.domain(), "AtomicFile");
        EXPECT_NE(e.code(), 0);
        EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos);
    }
    EXPECT_EQ(test::readFile(dir / "folder" / "inside"), "keep");
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    EXPECT_THROW(AtomicFile::write(dir / "missing" / "file", "data", 0600), AtomicFileError);
}

// A reader racing with the writer must see one whole version or the other.
TEST(AtomicFileTests, ConcurrentReadersNeverSeeAPartialFile) {
    test::TempDir dir;
    const fs::path path = dir / "state.json";
    const std::string a(256 * 1024, 'a');
    const std::string b(128 * 1024, 'b');
    AtomicFile::write(path, a, 0600);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string seen = test::readFile(path);
            if (seen != a && seen != b) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) AtomicFile::write(path, i % 2 ? a : b, 0600);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace velto
