#include "MacAmbervaleKit/tools/JSONDirectoryStore.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "protocol/wire/AmbervaleAutomation.hpp"
#include "support/ReadOnlyFolder.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

std::string document(const std::string& id, const std::string& updatedAt) {
    return R"({"id": ")" + id + R"(", "name": "n", "steps": [], "updatedAt": ")" + updatedAt + R"("})";
}

class JSONDirectoryStoreTests : public ::testing::Test {
protected:
    using Store = JSONDirectoryStore<AmbervaleAutomation>;

    Store makeStore(const std::filesystem::path& folder) {
        return Store(
            folder, [](const AmbervaleAutomation& a) { return a.updatedAt; },
            [](std::string_view bytes) { return AmbervaleAutomation::fromJSON(parseJSON(bytes)); }, clock);
    }

    void put(const std::string& name, const std::string& content) { test::writeFile(dir / name, content); }

    static std::vector<std::string> ids(const std::vector<AmbervaleAutomation>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.id);
        return out;
    }

    // An entry's own modification time (a link is not followed), and setting it back.
    static timespec modifiedAt(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mtim;
    }
    static void setModified(const std::filesystem::path& path, timespec modified) {
        const timespec times[2] = {{0, UTIME_OMIT}, modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // A store that has scanned once, so the window starts now.
    std::vector<std::string> scanned(Store& store) { return ids(store.rescan()); }

    test::TempDir dir;
    ManualClock clock;
};

TEST_F(JSONDirectoryStoreTests, WithinOneSecondTheCacheIsServedEvenAfterTheFolderChanged) {
    put("a.json", document("a", "2026-01-01T00:00:01Z"));
    Store store = makeStore(dir.path());
    EXPECT_EQ(scanned(store), std::vector<std::string>{"a"});
    put("b.json", document("b", "2026-01-01T00:00:02Z"));
    clock.advance(999ms);
    ASSERT_TRUE(store.cachedItems().has_value());
    EXPECT_EQ(ids(store.items()), std::vector<std::string>{"a"});
    clock.advance(1ms);
    EXPECT_FALSE(store.cachedItems().has_value());
    EXPECT_EQ(ids(store.items()), (std::vector<std::string>{"b", "a"}));
}

TEST_F(JSONDirectoryStoreTests, AnUnchangedFolderIsConfirmedAfterTheWindowWithoutARescan) {
    put("a.json", document("a", "2026-01-01T00:00:01Z"));
    Store store = makeStore(dir.path());
    scanned(store);
    clock.advance(5s);
    // Confirmed from metadata: the list stays, and the window starts again.
    ASSERT_TRUE(store.cachedItems().has_value());
    put("b.json", document("b", "2026-01-01T00:00:02Z"));
    clock.advance(500ms);
    EXPECT_EQ(ids(*store.cachedItems()), std::vector<std::string>{"a"});
}

TEST_F(JSONDirectoryStoreTests, AnInPlaceRewriteIsSeenThroughItsModificationTimeToTheNanosecond) {
    put("a.json", document("a", "2026-01-01T00:00:01Z"));
    struct stat before {};
    ASSERT_EQ(::stat((dir / "a.json").c_str(), &before), 0);
    Store store = makeStore(dir.path());
    scanned(store);
    put("a.json", document("a-renamed", "2026-01-01T00:00:01Z"));
    // Same second, one nanosecond later: a coarser comparison would miss it.
    timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.json").c_str(), times, 0), 0);
    clock.advance(1s);
    EXPECT_FALSE(store.cachedItems().has_value());
    EXPECT_EQ(ids(store.items()), std::vector<std::string>{"a-renamed"});
}

// A folder large enough that its validation is spread over the scan pool: a
// change to any one document, wherever it falls in the listing, is seen.
TEST_F(JSONDirectoryStoreTests, AValidationOfALargeFolderSeesAChangeToAnyOneDocument) {
    for (int i = 0; i < 300; ++i) {
        const std::string id = "d" + std::to_string(i);
        put(id + ".json", document(id, "2026-01-01T00:00:00Z"));
    }
    const auto names = JSONDirectoryFiles::listJSONFileNames(dir.path()).value();
    Store store = makeStore(dir.path());
    // The first and last of a run of 64, the next run's first, and the listing's end.
    for (const std::size_t position : {std::size_t{0}, std::size_t{63}, std::size_t{64}, names.size() - 1}) {
        store.rescan();
        clock.advance(1s);
        ASSERT_TRUE(store.cachedItems().has_value()) << position;
        const auto file = dir / names[position];
        timespec modified = modifiedAt(file);
        modified.tv_nsec = (modified.tv_nsec + 1) % 1000000000;
        setModified(file, modified);
        clock.advance(1s);
        EXPECT_FALSE(store.cachedItems().has_value()) << position;
    }
}

// Changes that keep the document count, made behind the folder's back: the
// folder gets its old time again, so only the documents' own signatures can
// tell.
TEST_F(JSONDirectoryStoreTests, ChangesBehindAnUnchangedCountAndFolderTimeAreSeen) {
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"a rename: only the name at its position differs",
         [&] { std::filesystem::rename(dir / "a.json", dir / "b.json"); }},
        {"a link in its place to the document under another name: only the link's own time differs",
         [&] {
             std::filesystem::rename(dir / "a.json", dir / "elsewhere");
             std::filesystem::create_symlink(dir / "elsewhere", dir / "a.json");
             const timespec documentModified = modifiedAt(dir / "elsewhere");
             setModified(dir / "a.json", {documentModified.tv_sec - 10, documentModified.tv_nsec});
         }},
    };
    for (const auto& [what, change] : changes) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry);
        put("a.json", document("a", "2026-01-01T00:00:01Z"));
        const timespec folderModified = modifiedAt(dir.path());
        Store store = makeStore(dir.path());
        scanned(store);
        change();
        setModified(dir.path(), folderModified);
        clock.advance(1s);
        EXPECT_FALSE(store.cachedItems().has_value()) << what;
    }
}

TEST_F(JSONDirectoryStoreTests, InvalidateMakesTheVeryNextReadRescan) {
    Store store = makeStore(dir.path());
    EXPECT_TRUE(scanned(store).empty());
    put("a.json", document("a", "2026-01-01T00:00:01Z"));
    store.invalidate();
    EXPECT_FALSE(store.cachedItems().has_value());
    EXPECT_EQ(ids(store.items()), std::vector<std::string>{"a"});
}

TEST_F(JSONDirectoryStoreTests, OnlyLowerCaseJSONNamesThatDecodeWithWholeSecondsAreListed) {
    put("good.json", document("good", "2026-01-01T00:00:01Z"));
    put(".hidden.json", document("hidden", "2026-01-01T00:00:02Z"));
    put("capital.JSON", document("capital", "2026-01-01T00:00:03Z"));
    put("other.txt", document("other", "2026-01-01T00:00:04Z"));
    put("fraction.json", document("fraction", "2026-01-01T00:00:05.5Z"));
    put("broken.json", "{\"id\": ");
    put("missing-key.json", R"({"id": "m", "name": "n", "updatedAt": "2026-01-01T00:00:06Z"})");
    std::filesystem::create_directory(dir / "folder.json");
    Store store = makeStore(dir.path());
    EXPECT_EQ(ids(store.items()), (std::vector<std::string>{"hidden", "good"}));
}

TEST_F(JSONDirectoryStoreTests, AnUndecodableDocumentIsSetAsideSoLaterReadsAreConfirmedAgain) {
    put("good.json", document("good", "2026-01-01T00:00:01Z"));
    put("broken.json", "not json");
    std::vector<std::string> lines;
    Store store(
        dir.path(), [](const AmbervaleAutomation& a) { return a.updatedAt; },
        [](std::string_view bytes) { return AmbervaleAutomation::fromJSON(parseJSON(bytes)); }, clock,
        [&](std::string message, std::string category) { lines.push_back(category + ": " + message); });
    EXPECT_EQ(scanned(store), std::vector<std::string>{"good"});
    std::string stamp = formatISO8601(clock.date());
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    EXPECT_FALSE(std::filesystem::exists(dir / "broken.json"));
    EXPECT_EQ(test::readFile(dir / ("broken.json.corrupt-" + stamp)), "not json");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "tools: " + (dir / "broken.json").string() +
                            " does not decode (invalid JSON at byte 2); left out of the list and kept as "
                            "broken.json.corrupt-" + stamp);
    for (int round = 0; round < 3; ++round) {
        clock.advance(1s);
        EXPECT_TRUE(store.cachedItems().has_value()) << round;
    }
    EXPECT_EQ(lines.size(), 1u);
}

// Where the folder cannot be changed the document stays, is read at every
// rescan as before, and is still logged only once.
TEST_F(JSONDirectoryStoreTests, AnUndecodableDocumentThatCannotBeMovedIsLoggedOnce) {
    put("good.json", document("good", "2026-01-01T00:00:01Z"));
    put("broken.json", "not json");
    std::vector<std::string> lines;
    Store store(
        dir.path(), [](const AmbervaleAutomation& a) { return a.updatedAt; },
        [](std::string_view bytes) { return AmbervaleAutomation::fromJSON(parseJSON(bytes)); }, clock,
        [&](std::string message, std::string) { lines.push_back(message); });
    int refused = 0;
    const std::string why = test::whileReadOnly(dir.path(), [&](int refusal) {
        refused = refusal;
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(scanned(store), std::vector<std::string>{"good"});
            clock.advance(1s);
            EXPECT_FALSE(store.cachedItems().has_value()) << round;
        }
    });
    if (!why.empty()) GTEST_SKIP() << "no read-only folder here: " << why;
    EXPECT_EQ(test::readFile(dir / "broken.json"), "not json");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("broken.json does not decode (invalid JSON at byte 2); left out of the list; it could "
                            "not be kept aside as broken.json.corrupt-"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(std::string("(") + std::strerror(refused) + ")"), std::string::npos) << lines[0];
}

TEST_F(JSONDirectoryStoreTests, NewestFirstAndEqualDatesKeepTheFolderListingOrder) {
    put("old.json", document("old", "2026-01-01T00:00:01Z"));
    for (const char* id : {"p", "q", "r", "s"}) put(std::string(id) + ".json", document(id, "2026-01-01T00:00:05Z"));
    put("new.json", document("new", "2026-01-01T00:00:09Z"));
    std::vector<std::string> listing;
    const auto names = JSONDirectoryFiles::listJSONFileNames(dir.path()).value();
    for (const auto& name : names) {
        const std::string id = name.substr(0, name.size() - 5);
        if (id != "old" && id != "new") listing.push_back(id);
    }
    std::vector<std::string> expected{"new"};
    expected.insert(expected.end(), listing.begin(), listing.end());
    expected.push_back("old");
    Store store = makeStore(dir.path());
    EXPECT_EQ(ids(store.items()), expected);
}

TEST_F(JSONDirectoryStoreTests, AMissingFolderIsAnEmptyListAndSoIsAnEmptyOne) {
    Store missing = makeStore(dir / "nowhere");
    EXPECT_TRUE(missing.items().empty());
    Store empty = makeStore(dir.path());
    EXPECT_TRUE(empty.items().empty());
}

TEST_F(JSONDirectoryStoreTests, ARescanDecodesEveryDocumentOfALargeFolderOnce) {
    for (int i = 0; i < 500; ++i) {
        put("d" + std::to_string(i) + ".json", document("d" + std::to_string(i), "2026-01-01T00:00:00Z"));
    }
    Store store = makeStore(dir.path());
    auto listed = ids(store.items());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed.size(), 500u);
    EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
}

}  // namespace
}  // namespace velto
