#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/sftp/SFTPError.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto::SFTPProtocol {
namespace {

namespace fs = std::filesystem;
using User = LocalSFTPDelegate::User;

// The projects root, a temporary root, a team-shared folder and a folder
// outside all of them, side by side, with the roots handed in by a provider
// the way the SSH server hands in the roots of team isolation.
class LocalSFTPDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path());
        projects = base / "Projects";
        temporary = base / "tmp";
        shared = base / "Shared-org";
        outside = base / "outside";
        for (const auto& folder : {projects, temporary, shared, outside}) fs::create_directories(folder);
        test::writeFile(outside / "secret", "secret");
        delegate = std::make_unique<LocalSFTPDelegate>(
            projects,
            [this](const User& user) {
                seenUsers.push_back(user);
                if (refuseRoots) throw Error("TeamIsolation", 401, "ticket required before files/shell");
                PathJailRoots roots;
                roots.projectsRoot = projects;
                roots.temporaryRoot = temporary;
                roots.isolationArmed = armed;
                if (armed) roots.teamSharedRoot = shared;
                return roots;
            },
            [this](const std::string& line) { logLines.push_back(line); });
    }

    SFTPError failure(const std::function<void()>& request) {
        try {
            request();
        } catch (const SFTPError& error) {
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return SFTPError(SFTPError::Kind::fileSystem, "none");
    }

    std::string readAll(const LocalSFTPFileHandle& file) {
        std::string content;
        char buffer[7];
        std::size_t count;
        while ((count = delegate->read(file, content.size(), buffer, sizeof buffer)) > 0) content.append(buffer, count);
        return content;
    }

    bool logged(const std::string& line) const {
        return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
    }

    test::ScratchDir dir;
    fs::path base, projects, temporary, shared, outside;
    bool armed = false;
    bool refuseRoots = false;
    std::vector<User> seenUsers;
    std::vector<std::string> logLines;
    std::unique_ptr<LocalSFTPDelegate> delegate;
    const User user = std::string("velto");
};

TEST_F(LocalSFTPDelegateTest, ClientPathsMapIntoTheRoots) {
    struct Case {
        std::string client;
        fs::path expected;
    };
    fs::create_directories(projects / "a" / "tmp");
    const std::vector<Case> cases = {
        {"/", projects},
        {".", projects},
        {"", projects},
        {"a", projects / "a"},
        {"/a", projects / "a"},
        {"//a/./b/", projects / "a" / "b"},
        {"/a/tmp/b", projects / "a" / "tmp" / "b"},
        {"/tmp", temporary},
        {"/tmp/x/y", temporary / "x" / "y"},
        {"/private/tmp/x", temporary / "x"},
        {"a ", projects / "a "},  // names are taken exactly as sent
    };
    PathJailRoots roots = delegate->rootsFor(user);
    for (const auto& c : cases) {
        EXPECT_EQ(delegate->resolveSFTPPath(c.client, roots, LocalSFTPDelegate::FinalLink::follow).absolute,
                  c.expected)
            << c.client;
    }
}

// A client picks its paths: a line about one keeps a bounded part of it and
// its length, whatever the client sent, so paths cannot flush the log.
TEST_F(LocalSFTPDelegateTest, LongPathsAreCutInTheLogWithTheirLength) {
    const std::string escape = "/../" + std::string(40000, 'x');
    failure([&] { delegate->stat(escape, user); });
    const std::string deep = "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/missing";
    failure([&] { delegate->open(deep, kOpenRead, {}, user); });
    ASSERT_FALSE(logLines.empty());
    for (const auto& line : logLines) EXPECT_LE(line.size(), 800u) << line.substr(0, 120);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [&](const std::string& line) {
        return line.rfind("SFTP path escape '/../xxx", 0) == 0 &&
               line.find("(" + std::to_string(escape.size()) + " bytes)") != std::string::npos;
    }));
}

TEST_F(LocalSFTPDelegateTest, EscapesAreRefusedAndLogged) {
    fs::create_directory_symlink(outside, projects / "out");
    const std::vector<std::string> escapes = {"/../..", "../outside/secret", "/tmp/../outside/secret",
                                              "/tmp/../../..", "/out/secret", "/out"};
    for (const auto& path : escapes) {
        EXPECT_EQ(failure([&] { delegate->stat(path, user); }).kind(), SFTPError::Kind::pathEscape) << path;
        EXPECT_EQ(failure([&] { delegate->open(path, kOpenRead, {}, user); }).status(), StatusCode::FAILURE) << path;
        EXPECT_TRUE(logged("SFTP path escape '" + path + "'")) << path;
    }
    EXPECT_EQ(failure([&] { delegate->open("/out/new", kOpenWrite | kOpenCreate, {}, user); }).kind(),
              SFTPError::Kind::pathEscape);
    EXPECT_EQ(failure([&] { delegate->mkdir("/out/made", {}, user); }).kind(), SFTPError::Kind::pathEscape);
    EXPECT_EQ(failure([&] { delegate->symlink("/out/secret", "/leak", user); }).kind(), SFTPError::Kind::pathEscape);
    EXPECT_EQ(failure([&] { delegate->rename("/out/secret", "/stolen", user); }).kind(), SFTPError::Kind::pathEscape);
    EXPECT_TRUE(fs::exists(outside / "secret"));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(projects / "leak"));
}

TEST_F(LocalSFTPDelegateTest, ALinkThatPointsOutIsItselfStillAFileOfTheRoot) {
    fs::create_directory_symlink(outside, projects / "out");
    // lstat, readlink and remove act on the link, never on its target.
    SFTPAttributes attributes = delegate->lstat("/out", user);
    ASSERT_TRUE(attributes.permissions);
    EXPECT_TRUE(S_ISLNK(*attributes.permissions));
    EXPECT_EQ(delegate->readlink("/out", user).filename, outside.string());
    delegate->remove("/out", user);
    EXPECT_FALSE(fs::is_symlink(projects / "out"));
    EXPECT_EQ(test::readFile(outside / "secret"), "secret");
}

TEST_F(LocalSFTPDelegateTest, RemovingALinkToAFileKeepsTheFile) {
    test::writeFile(projects / "data", "keep me");
    fs::create_symlink(projects / "data", projects / "link");
    delegate->remove("/link", user);
    EXPECT_FALSE(fs::exists(projects / "link"));
    EXPECT_EQ(test::readFile(projects / "data"), "keep me");
}

TEST_F(LocalSFTPDelegateTest, StatOfAMissingPathIsNoSuchFile) {
    EXPECT_EQ(failure([&] { delegate->stat("/missing", user); }).status(), StatusCode::NO_SUCH_FILE);
    EXPECT_EQ(failure([&] { delegate->lstat("/missing", user); }).status(), StatusCode::NO_SUCH_FILE);
    EXPECT_TRUE(logged("SFTP stat fail '/missing': No such file or directory"));
}

// OpenSSH's client asks REALPATH of a folder it is about to create (scp -r,
// sftp put -r): a missing last component is answered when its folder exists
// inside the roots; anything deeper still fails.
TEST_F(LocalSFTPDelegateTest, RealpathAnswersAMissingLastComponentInAnExistingFolder) {
    fs::create_directories(projects / "rs1");
    test::writeFile(projects / "a.txt", "a");
    fs::create_directory_symlink(outside, projects / "out");
    fs::create_symlink("not-yet.txt", projects / "dangling");
    struct Answer {
        std::string client;
        std::string shown;
    };
    const std::vector<Answer> answered = {
        {"/new", "/new"}, {"new", "/new"}, {"/rs1/new", "/rs1/new"}, {"/tmp/new", "/tmp/new"},
        {"/rs1/../new", "/new"}, {"/dangling", "/not-yet.txt"},
    };
    for (const auto& c : answered) {
        SFTPNameEntry entry = delegate->realpath(c.client, user);
        EXPECT_EQ(entry.filename, c.shown) << c.client;
        EXPECT_EQ(entry.longname, c.shown) << c.client;
        EXPECT_EQ(entry.attributes, SFTPAttributes{}) << c.client;
    }
    EXPECT_TRUE(logged("SFTP realpath '/rs1/new' → '/rs1/new' (not there yet)"));
    struct Refusal {
        std::string client;
        StatusCode status;
    };
    const std::vector<Refusal> refused = {
        {"/nope/new", StatusCode::NO_SUCH_FILE},
        {"/nope/deeper/new", StatusCode::NO_SUCH_FILE},
        {"/a.txt/new", StatusCode::NO_SUCH_FILE},  // a file is no folder to make it in
        {"/out/new", StatusCode::FAILURE},
        {"/tmp/../outside/new", StatusCode::FAILURE},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(failure([&] { delegate->realpath(c.client, user); }).status(), c.status) << c.client;
    }
    EXPECT_FALSE(fs::exists(projects / "new"));
    EXPECT_FALSE(fs::exists(projects / "nope"));
}

// A link keeps its target as the client wrote it: relative stays relative
// (taken from the link's folder only to check where it leads), a client's
// absolute path becomes the host path it names, and READLINK gives back the
// client's view. A target that leads out of the roots is refused.
TEST_F(LocalSFTPDelegateTest, SymlinkAndReadlinkKeepTheTargetAsTheClientSentIt) {
    fs::create_directories(projects / "rs1");
    test::writeFile(projects / "a.txt", "top");
    test::writeFile(projects / "rs1" / "a.txt", "rs1");
    test::writeFile(temporary / "t.txt", "tmp");
    fs::create_directories(temporary / "sub");
    fs::create_directory_symlink(outside, projects / "out");
    struct Case {
        std::string target;
        std::string link;
        fs::path stored;       // what the link holds on disk
        std::string readlink;  // what READLINK answers
        std::string content;   // what reading through the link gives; empty: dangling
    };
    const std::vector<Case> cases = {
        {"a.txt", "/rs1/rel-link", "a.txt", "a.txt", "rs1"},
        {"../a.txt", "/rs1/up-link", "../a.txt", "../a.txt", "top"},
        {"./sub/../a.txt", "rs1/dotted", "./sub/../a.txt", "./sub/../a.txt", ""},
        {"not-yet.txt", "/dangling", "not-yet.txt", "not-yet.txt", ""},
        {"/a.txt", "/rs1/abs-link", projects / "a.txt", "/a.txt", "top"},
        {"/rs1/../a.txt", "/abs-cleaned", projects / "a.txt", "/a.txt", "top"},
        {"/tmp/t.txt", "/to-tmp", temporary / "t.txt", "/tmp/t.txt", "tmp"},
        {"/a.txt", "/tmp/to-projects", projects / "a.txt", "/a.txt", "top"},
        {"../t.txt", "/tmp/sub/../sub/up", "../t.txt", "../t.txt", "tmp"},
        {"/rs1/rel-link", "/link-to-link", projects / "rs1" / "rel-link", "/rs1/rel-link", "rs1"},
        {"/", "/root-link", projects, "/", ""},
    };
    for (const auto& c : cases) {
        delegate->symlink(c.target, c.link, user);
        fs::path onDisk = delegate->resolveSFTPPath(c.link, delegate->rootsFor(user),
                                                    LocalSFTPDelegate::FinalLink::keep).absolute;
        ASSERT_TRUE(fs::is_symlink(onDisk)) << c.link;
        EXPECT_EQ(fs::read_symlink(onDisk), c.stored) << c.link;
        SFTPNameEntry answer = delegate->readlink(c.link, user);
        EXPECT_EQ(answer.filename, c.readlink) << c.link;
        EXPECT_EQ(answer.longname, c.readlink) << c.link;
        if (!c.content.empty()) {
            auto file = delegate->open(c.link, kOpenRead, {}, user);
            EXPECT_EQ(readAll(file), c.content) << c.link;
        }
    }
    EXPECT_TRUE(logged("SFTP symlink '/rs1/rel-link' → 'a.txt'"));

    const std::vector<std::pair<std::string, std::string>> escapes = {
        {"../../outside/secret", "/rs1/escape"},
        {"../outside/secret", "/escape"},
        {"out/secret", "/escape"},
        {"rs1/../out", "/escape"},
        {"../outside", "/tmp/escape"},
        {"/out/secret", "/escape"},
        {"/out", "/escape"},
        {"/tmp/../outside/secret", "/escape"},
    };
    for (const auto& [target, link] : escapes) {
        EXPECT_EQ(failure([&] { delegate->symlink(target, link, user); }).kind(), SFTPError::Kind::pathEscape)
            << target;
        EXPECT_TRUE(logged("SFTP path escape '" + target + "'")) << target;
    }
    EXPECT_FALSE(fs::is_symlink(projects / "escape"));
    EXPECT_FALSE(fs::is_symlink(projects / "rs1" / "escape"));
    EXPECT_FALSE(fs::is_symlink(temporary / "escape"));

    // Links made on the host: an absolute target outside the roots is told as
    // it is, one inside in the client's view.
    fs::create_symlink(outside / "secret", projects / "host-out");
    fs::create_symlink(temporary / "t.txt", projects / "host-tmp");
    EXPECT_EQ(delegate->readlink("/host-out", user).filename, (outside / "secret").string());
    EXPECT_EQ(delegate->readlink("/host-tmp", user).filename, "/tmp/t.txt");
}

TEST_F(LocalSFTPDelegateTest, LinksIntoTheSharedFolderAreToldAsSharedPaths) {
    armed = true;
    fs::create_directories(shared / "docs");
    test::writeFile(shared / "docs" / "d.txt", "shared");
    fs::create_directory_symlink(shared, projects / "Shared");
    delegate->symlink("/Shared/docs/d.txt", "/to-shared", user);
    EXPECT_EQ(fs::read_symlink(projects / "to-shared"), shared / "docs" / "d.txt");
    EXPECT_EQ(delegate->readlink("/to-shared", user).filename, "/Shared/docs/d.txt");
    delegate->symlink("d.txt", "/Shared/docs/neighbour", user);
    EXPECT_EQ(fs::read_symlink(shared / "docs" / "neighbour"), "d.txt");
    EXPECT_EQ(delegate->readlink("/Shared/docs/neighbour", user).filename, "d.txt");
    // From the shared folder ".." is the host folder that holds it, not the client's "/".
    EXPECT_EQ(failure([&] { delegate->symlink("../outside/secret", "/Shared/escape", user); }).kind(),
              SFTPError::Kind::pathEscape);
    EXPECT_EQ(failure([&] { delegate->symlink("d.txt", "/Shared", user); }).kind(), SFTPError::Kind::pathEscape);
}

TEST_F(LocalSFTPDelegateTest, RealpathAnswersTheClientView) {
    fs::create_directories(projects / "a" / "b");
    fs::create_directories(temporary / "t");
    fs::create_directory_symlink(projects / "a" / "b", projects / "shortcut");
    EXPECT_EQ(delegate->realpath("", user).filename, "/");
    EXPECT_EQ(delegate->realpath(".", user).filename, "/");
    EXPECT_EQ(delegate->realpath("a/b/..", user).filename, "/a");
    EXPECT_EQ(delegate->realpath("/shortcut", user).filename, "/a/b");
    EXPECT_EQ(delegate->realpath("/tmp/t", user).filename, "/tmp/t");
    EXPECT_EQ(delegate->realpath("/tmp", user).filename, "/tmp");
    fs::permissions(projects / "a", fs::perms(0750));
    SFTPNameEntry entry = delegate->realpath("/a", user);
    EXPECT_EQ(entry.longname.rfind("drwxr-x--- ", 0), 0u) << entry.longname;
    EXPECT_TRUE(entry.longname.ends_with(" a")) << entry.longname;
    EXPECT_TRUE(entry.attributes.isDirectory());
    EXPECT_TRUE(logged("SFTP realpath '/a' → '/a'"));
}

TEST_F(LocalSFTPDelegateTest, TheSharedFolderHasItsOwnMountWhileArmed) {
    armed = true;
    fs::create_directories(shared / "docs");
    fs::create_directory_symlink(shared, projects / "Shared");
    EXPECT_EQ(delegate->realpath("/Shared/docs", user).filename, "/Shared/docs");
    EXPECT_EQ(delegate->readlink("/Shared", user).filename, "/Shared");
    for (const std::string path : {"/Shared", "shared/", "//SHARED", "/ Shared /"}) {
        EXPECT_EQ(failure([&] { delegate->remove(path, user); }).kind(), SFTPError::Kind::pathEscape) << path;
        EXPECT_EQ(failure([&] { delegate->rename(path, "/moved", user); }).kind(), SFTPError::Kind::pathEscape);
        EXPECT_EQ(failure([&] { delegate->rename("/moved", path, user); }).kind(), SFTPError::Kind::pathEscape);
        EXPECT_TRUE(logged("SFTP blocked mutating /Shared mount '" + path + "'"));
    }
    EXPECT_TRUE(fs::is_symlink(projects / "Shared"));
    auto file = delegate->open("/Shared/docs/new.txt", kOpenWrite | kOpenCreate, {}, user);
    delegate->write(file, 0, "shared text");
    delegate->close(file);
    EXPECT_EQ(test::readFile(shared / "docs" / "new.txt"), "shared text");
}

TEST_F(LocalSFTPDelegateTest, OpenFollowsTheFlagsOfTheProtocol) {
    const fs::path file = projects / "f";
    auto reset = [&] { test::writeFile(file, "original"); };
    struct Case {
        std::uint32_t flags;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {kOpenWrite | kOpenCreate | kOpenTruncate, "XY"},
        {kOpenWrite | kOpenTruncate, "XY"},  // truncation needs no create
        {kOpenWrite | kOpenCreate, "XYiginal"},
        {kOpenWrite, "XYiginal"},
        {kOpenRead | kOpenWrite, "XYiginal"},
        {kOpenWrite | kOpenAppend, "originalXY"},  // appends whatever the offset
    };
    for (const auto& c : cases) {
        reset();
        auto handle = delegate->open("/f", c.flags, {}, user);
        delegate->write(handle, 0, "XY");
        delegate->close(handle);
        EXPECT_EQ(test::readFile(file), c.expected) << std::hex << c.flags;
    }
    EXPECT_TRUE(logged("SFTP open '/f' flags=0x0000001a"));
}

TEST_F(LocalSFTPDelegateTest, ExclusiveCreateRefusesAnExistingFile) {
    test::writeFile(projects / "f", "original");
    SFTPError error = failure([&] { delegate->open("/f", kOpenWrite | kOpenCreate | kOpenExclusive, {}, user); });
    EXPECT_EQ(error.kind(), SFTPError::Kind::fileAlreadyExists);
    EXPECT_EQ(error.status(), StatusCode::FAILURE);
    EXPECT_EQ(test::readFile(projects / "f"), "original");
    auto created = delegate->open("/g", kOpenWrite | kOpenCreate | kOpenExclusive, {}, user);
    delegate->close(created);
    EXPECT_TRUE(fs::is_regular_file(projects / "g"));
}

TEST_F(LocalSFTPDelegateTest, OpeningAMissingFileWithoutCreateFails) {
    EXPECT_EQ(failure([&] { delegate->open("/missing", kOpenRead, {}, user); }).status(), StatusCode::NO_SUCH_FILE);
    EXPECT_EQ(failure([&] { delegate->open("/no/folder/f", kOpenWrite | kOpenCreate, {}, user); }).status(),
              StatusCode::NO_SUCH_FILE);
    EXPECT_TRUE(logged("SFTP open fail '/missing': No such file or directory"));
}

TEST_F(LocalSFTPDelegateTest, ReadsAndWritesAtOffsets) {
    auto file = delegate->open("/data", kOpenRead | kOpenWrite | kOpenCreate, {}, user);
    delegate->write(file, 0, "hello world");
    delegate->write(file, 6, "WORLD");
    EXPECT_EQ(readAll(file), "hello WORLD");
    char buffer[16];
    EXPECT_EQ(delegate->read(file, 11, buffer, sizeof buffer), 0u);
    EXPECT_EQ(delegate->fstat(file).size, std::optional<std::uint64_t>(11));
    delegate->close(file);
    auto readOnly = delegate->open("/data", kOpenRead, {}, user);
    EXPECT_THROW(delegate->write(readOnly, 0, "x"), SFTPError);
    delegate->close(readOnly);
}

TEST_F(LocalSFTPDelegateTest, SetstatAppliesModeTimesAndSizeOrFails) {
    test::writeFile(projects / "f", "0123456789");
    SFTPAttributes change;
    change.permissions = 0600;
    change.accessTime = 1000000000;
    change.modificationTime = 1200000000;
    change.size = 4;
    delegate->setstat("/f", change, user);
    SFTPAttributes after = delegate->stat("/f", user);
    EXPECT_EQ(*after.permissions & 07777, 0600u);
    EXPECT_EQ(after.accessTime, std::optional<std::uint32_t>(1000000000));
    EXPECT_EQ(after.modificationTime, std::optional<std::uint32_t>(1200000000));
    EXPECT_EQ(test::readFile(projects / "f"), "0123");
    EXPECT_THROW(delegate->setstat("/missing", change, user), SFTPError);
    SFTPAttributes sizeOnly;
    sizeOnly.size = 2;
    fs::create_directory(projects / "folder");
    EXPECT_THROW(delegate->setstat("/folder", sizeOnly, user), SFTPError);
}

TEST_F(LocalSFTPDelegateTest, FsetstatAppliesToTheOpenFile) {
    auto file = delegate->open("/f", kOpenWrite | kOpenCreate, {}, user);
    delegate->write(file, 0, "0123456789");
    SFTPAttributes change;
    change.permissions = 0640;
    change.size = 3;
    change.accessTime = 5;
    change.modificationTime = 7;
    delegate->fsetstat(file, change);
    SFTPAttributes after = delegate->fstat(file);
    delegate->close(file);
    EXPECT_EQ(*after.permissions, static_cast<std::uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(after.size, std::optional<std::uint64_t>(3));
    EXPECT_EQ(after.modificationTime, std::optional<std::uint32_t>(7));
}

TEST_F(LocalSFTPDelegateTest, AFolderIsListedSortedInBatchesOfForty) {
    for (int index = 0; index < 85; ++index) test::writeFile(projects / ("f" + std::to_string(100 + index)), "x");
    fs::create_directory(projects / "A-folder");
    auto directory = delegate->opendir("/", user);
    std::vector<std::size_t> batches;
    std::vector<SFTPNameEntry> all;
    for (auto batch = delegate->readdir(directory); !batch.empty(); batch = delegate->readdir(directory)) {
        batches.push_back(batch.size());
        all.insert(all.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{40, 40, 8}));
    EXPECT_TRUE(delegate->readdir(directory).empty());
    ASSERT_EQ(all.size(), 88u);
    EXPECT_EQ(all[0].filename, ".");
    EXPECT_EQ(all[1].filename, "..");
    EXPECT_EQ(all[2].filename, "A-folder");
    // The long name is the one of the same lstat the attributes come from.
    for (const auto& entry : {all[2], all[3]}) {
        struct stat info {};
        ASSERT_EQ(::lstat((projects / entry.filename).c_str(), &info), 0);
        EXPECT_EQ(entry.longname.substr(0, 10), SFTPLongName::modeLetters(info.st_mode)) << entry.longname;
        EXPECT_EQ(entry.attributes.permissions, std::optional<std::uint32_t>(info.st_mode));
        EXPECT_TRUE(entry.longname.ends_with(" " + SFTPLongName::dateText(info.st_mtime, std::time(nullptr)) + " " +
                                             entry.filename))
            << entry.longname;
    }
    EXPECT_EQ(all[2].longname.rfind("drwx", 0), 0u);
    EXPECT_EQ(all[3].longname.rfind("-rw-", 0), 0u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.filename < b.filename; }));
    EXPECT_TRUE(logged("SFTP opendir '/' entries=88"));
}

TEST_F(LocalSFTPDelegateTest, NamesWithBlanksAreListedAsTheyAre) {
    test::writeFile(projects / "a", "plain");
    test::writeFile(projects / "a ", "blank");
    auto directory = delegate->opendir("/", user);
    auto entries = delegate->readdir(directory);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].filename, "a");
    EXPECT_EQ(entries[3].filename, "a ");
    delegate->remove("a ", user);
    EXPECT_EQ(test::readFile(projects / "a"), "plain");
    EXPECT_FALSE(fs::exists(projects / "a "));
}

TEST_F(LocalSFTPDelegateTest, RemovingAFolderRemovesItsContentsButNeverFollowsLinks) {
    fs::create_directories(projects / "tree" / "deep" / "deeper");
    test::writeFile(projects / "tree" / "deep" / "deeper" / "f", "x");
    fs::create_directory_symlink(outside, projects / "tree" / "deep" / "out");
    delegate->remove("/tree", user);
    EXPECT_FALSE(fs::exists(projects / "tree"));
    EXPECT_EQ(test::readFile(outside / "secret"), "secret");
}

// REMOVE takes a folder with its contents, so a path the jail reads as a
// folder only through a final "." or ".." must not reach it.
TEST_F(LocalSFTPDelegateTest, RemoveOfAPathEndingInADotNameRemovesNothing) {
    fs::create_directories(projects / "tree" / "sub");
    test::writeFile(projects / "tree" / "sub" / "kept.txt", "kept");
    for (const std::string path : {"/tree/.", "tree/./", "/tree/sub/..", "tree/sub/../", "/tree/sub/kept.txt/.."}) {
        SFTPError error = failure([&] { delegate->remove(path, user); });
        EXPECT_EQ(error.errorNumber(), EINVAL) << path;
        EXPECT_EQ(error.status(), StatusCode::BAD_MESSAGE) << path;
        EXPECT_EQ(test::readFile(projects / "tree" / "sub" / "kept.txt"), "kept") << path;
    }
    delegate->remove("/tree", user);
    EXPECT_FALSE(fs::exists(projects / "tree"));
}

// git and sshfs count on RMDIR failing for a folder that holds anything: they
// remove a folder that way only once it is empty, and go on when it is not.
TEST_F(LocalSFTPDelegateTest, RmdirRemovesOnlyAnEmptyFolder) {
    struct Case {
        std::string what;
        std::vector<std::string> made;  // "x/" a folder, "x@" a link to the folder "target", else a file
        std::string path;
        int refusal;  // errno, 0 when it succeeds
        std::string message;
        StatusCode status;
    };
    const std::vector<Case> cases = {
        {"an empty folder", {"empty/"}, "/empty", 0, "", StatusCode::OK},
        {"a folder holding a file", {"full/", "full/file.txt"}, "/full", ENOTEMPTY, "Directory not empty",
         StatusCode::FAILURE},
        {"a folder holding only a folder", {"outer/", "outer/inner/"}, "/outer", ENOTEMPTY, "Directory not empty",
         StatusCode::FAILURE},
        {"a file", {"plain.txt"}, "/plain.txt", ENOTDIR, "Not a directory", StatusCode::NO_SUCH_FILE},
        {"a link to a folder", {"target/", "link@"}, "/link", ENOTDIR, "Not a directory", StatusCode::NO_SUCH_FILE},
        // The jail reads these as the folder itself; rmdir(2) refuses them.
        {"an empty folder named with a final \".\"", {"dotted/"}, "/dotted/.", EINVAL, "Invalid argument",
         StatusCode::BAD_MESSAGE},
        {"the same with a trailing slash", {"dotted/"}, "dotted/./", EINVAL, "Invalid argument",
         StatusCode::BAD_MESSAGE},
        {"an empty folder named through a final \"..\"", {"upper/"}, "/upper/gone/..", ENOTEMPTY,
         "Directory not empty", StatusCode::FAILURE},
    };
    auto onDisk = [&](const std::string& entry) {
        return projects / (entry.ends_with("@") ? entry.substr(0, entry.size() - 1) : entry);
    };
    for (const auto& c : cases) {
        for (const auto& entry : c.made) {
            if (entry.ends_with("/")) {
                fs::create_directories(onDisk(entry));
            } else if (entry.ends_with("@")) {
                fs::create_directory_symlink(projects / "target", onDisk(entry));
            } else {
                test::writeFile(onDisk(entry), c.what);
            }
        }
        if (c.refusal == 0) {
            delegate->rmdir(c.path, user);
            EXPECT_FALSE(fs::exists(fs::symlink_status(projects / c.path.substr(1)))) << c.what;
            continue;
        }
        SFTPError error = failure([&] { delegate->rmdir(c.path, user); });
        EXPECT_EQ(error.errorNumber(), c.refusal) << c.what;
        EXPECT_EQ(std::string(error.what()), c.message) << c.what;
        EXPECT_EQ(error.status(), c.status) << c.what;
        for (const auto& entry : c.made) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(onDisk(entry)))) << c.what << ": " << entry << " is gone";
        }
    }
    EXPECT_EQ(test::readFile(projects / "full" / "file.txt"), "a folder holding a file");
    // REMOVE of the same folder still takes it with its contents.
    delegate->remove("/full", user);
    EXPECT_FALSE(fs::exists(projects / "full"));
}

TEST_F(LocalSFTPDelegateTest, ARootIsNeverRemovedOrRenamed) {
    test::writeFile(projects / "keep", "x");
    for (const std::string path : {"/", ".", "", "/tmp", "/private/tmp", "/a/.."}) {
        SFTPError removeError = failure([&] { delegate->remove(path, user); });
        EXPECT_EQ(removeError.kind(), SFTPError::Kind::rootProtected) << path;
        EXPECT_EQ(removeError.status(), StatusCode::FAILURE);
        EXPECT_EQ(failure([&] { delegate->rmdir(path, user); }).kind(), SFTPError::Kind::rootProtected) << path;
        EXPECT_EQ(failure([&] { delegate->rename(path, "/x", user); }).kind(), SFTPError::Kind::rootProtected);
    }
    EXPECT_EQ(failure([&] { delegate->rename("/keep", "/", user); }).kind(), SFTPError::Kind::rootProtected);
    EXPECT_TRUE(fs::exists(projects / "keep"));
    EXPECT_TRUE(fs::is_directory(temporary));
}

TEST_F(LocalSFTPDelegateTest, AFolderHoldingARootIsNeverRemoved) {
    // A projects root kept inside the temporary root.
    fs::path inner = temporary / "work" / "Projects";
    fs::create_directories(inner);
    LocalSFTPDelegate nested(inner, [&](const User&) {
        PathJailRoots roots;
        roots.projectsRoot = inner;
        roots.temporaryRoot = temporary;
        return roots;
    }, [](const std::string&) {});
    EXPECT_EQ(failure([&] { nested.rmdir("/tmp/work", user); }).kind(), SFTPError::Kind::rootProtected);
    EXPECT_EQ(failure([&] { nested.rename("/tmp/work", "/tmp/elsewhere", user); }).kind(),
              SFTPError::Kind::rootProtected);
    EXPECT_TRUE(fs::is_directory(inner));
    // The innermost root names it: "/" is the projects root, not "/tmp/work/Projects".
    EXPECT_EQ(nested.realpath("/", user).filename, "/");
}

TEST_F(LocalSFTPDelegateTest, MkdirCreatesMissingParentsAndRenameNeverReplaces) {
    delegate->mkdir("/a/b/c", {}, user);
    EXPECT_TRUE(fs::is_directory(projects / "a" / "b" / "c"));
    test::writeFile(projects / "one", "1");
    test::writeFile(projects / "two", "2");
    EXPECT_THROW(delegate->rename("/one", "/two", user), SFTPError);
    EXPECT_THROW(delegate->rename("/one", "/a", user), SFTPError);
    EXPECT_EQ(test::readFile(projects / "two"), "2");
    delegate->rename("/one", "/a/b/c/moved", user);
    EXPECT_EQ(test::readFile(projects / "a" / "b" / "c" / "moved"), "1");
    delegate->rename("/a", "/tmp/a", user);
    EXPECT_TRUE(fs::exists(temporary / "a" / "b" / "c" / "moved"));
}

// Scripts take a lock by making a folder: the call that makes the last name
// wins, every other fails as mkdir(2) does and changes nothing.
TEST_F(LocalSFTPDelegateTest, MkdirOfATakenNameFailsAndChangesNothing) {
    fs::create_directories(projects / "lock");
    fs::permissions(projects / "lock", fs::perms(0750));
    test::writeFile(projects / "file", "kept");
    fs::create_directory_symlink(projects / "lock", projects / "to-lock");
    fs::create_directory_symlink(projects / "not-yet", projects / "dangling");
    SFTPAttributes wide;
    wide.permissions = 0777;
    struct Case {
        std::string what;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"an existing folder", "/lock"},
        {"an existing folder, relative with a final slash", "lock/"},
        {"an existing folder named with a final \".\"", "/lock/."},
        {"a file", "/file"},
        {"a link to a folder", "/to-lock"},
        {"a link to nothing yet", "/dangling"},
        {"the projects root", "/"},
        {"the temporary root", "/tmp"},
    };
    for (const auto& c : cases) {
        SFTPError error = failure([&] { delegate->mkdir(c.path, wide, user); });
        EXPECT_EQ(error.errorNumber(), EEXIST) << c.what;
        EXPECT_EQ(std::string(error.what()), "File exists") << c.what;
        EXPECT_EQ(error.status(), StatusCode::FAILURE) << c.what;
    }
    EXPECT_EQ(fs::status(projects / "lock").permissions(), fs::perms(0750));
    EXPECT_EQ(test::readFile(projects / "file"), "kept");
    EXPECT_TRUE(fs::is_symlink(projects / "to-lock"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(projects / "not-yet"))) << "made where a link leads";
    // Missing folders above the new one are still made, and a taken name
    // below them fails the same way.
    delegate->mkdir("/lock/inner/deeper", {}, user);
    EXPECT_TRUE(fs::is_directory(projects / "lock" / "inner" / "deeper"));
    EXPECT_EQ(failure([&] { delegate->mkdir("/lock/inner/deeper", {}, user); }).errorNumber(), EEXIST);
}

TEST_F(LocalSFTPDelegateTest, ThePosixRenameReplacesAndAHardLinkAddsAName) {
    test::writeFile(projects / "new", "new content");
    test::writeFile(projects / "old", "old content");
    struct stat before {};
    ASSERT_EQ(::stat((projects / "new").c_str(), &before), 0);
    delegate->posixRename("/new", "/old", user);
    EXPECT_FALSE(fs::exists(projects / "new"));
    EXPECT_EQ(test::readFile(projects / "old"), "new content");
    struct stat after {};
    ASSERT_EQ(::stat((projects / "old").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file itself took the name";
    // Into the temporary root, and a folder onto an empty one, as rename(2) does.
    delegate->posixRename("/old", "/tmp/moved", user);
    EXPECT_EQ(test::readFile(temporary / "moved"), "new content");
    fs::create_directories(projects / "full" / "inner");
    fs::create_directories(projects / "empty");
    delegate->posixRename("/full", "/empty", user);
    EXPECT_TRUE(fs::is_directory(projects / "empty" / "inner"));
    EXPECT_THROW(delegate->posixRename("/missing", "/empty", user), SFTPError);

    test::writeFile(projects / "data", "linked");
    delegate->hardlink("/data", "/second", user);
    EXPECT_TRUE(fs::equivalent(projects / "data", projects / "second"));
    EXPECT_EQ(fs::hard_link_count(projects / "data"), 2u);
    EXPECT_THROW(delegate->hardlink("/data", "/second", user), SFTPError) << "an existing name is never replaced";
    // A link is linked itself, not what it leads to.
    fs::create_symlink(outside / "secret", projects / "to-outside");
    delegate->hardlink("/to-outside", "/to-outside-too", user);
    EXPECT_TRUE(fs::is_symlink(projects / "to-outside-too"));
    EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);

    auto file = delegate->open("/data", kOpenWrite, {}, user);
    delegate->write(file, 0, "L");
    delegate->fsync(file);
    delegate->close(file);
    EXPECT_EQ(test::readFile(projects / "second"), "Linked");
}

// Each request that acts on two names refuses, with nothing changed, a path
// that leaves the roots on either side: by "..", through a link that leads
// out, or by naming a root or the team-shared mount.
TEST_F(LocalSFTPDelegateTest, TheReplacingRenameAndHardLinksStayInsideTheRoots) {
    armed = true;
    fs::create_directory_symlink(outside, projects / "out");
    fs::create_directory_symlink(shared, projects / "Shared");
    struct Case {
        std::string from, to;
        SFTPError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"/victim", "/../outside/secret", SFTPError::Kind::pathEscape},
        {"/../outside/secret", "/stolen", SFTPError::Kind::pathEscape},
        {"/victim", "/tmp/../outside/secret", SFTPError::Kind::pathEscape},
        {"/tmp/../../outside/secret", "/stolen", SFTPError::Kind::pathEscape},
        {"/victim", "/out/secret", SFTPError::Kind::pathEscape},
        {"/out/secret", "/stolen", SFTPError::Kind::pathEscape},
        {"/victim", "/out/new", SFTPError::Kind::pathEscape},
        {"/victim", "/Shared", SFTPError::Kind::pathEscape},
        {"/Shared", "/stolen", SFTPError::Kind::pathEscape},
        {"/victim", "/", SFTPError::Kind::rootProtected},
        {"/victim", "/tmp", SFTPError::Kind::rootProtected},
        {"/tmp", "/stolen", SFTPError::Kind::rootProtected},
    };
    using Request = void (LocalSFTPDelegate::*)(const std::string&, const std::string&, const User&) const;
    for (Request request : {&LocalSFTPDelegate::posixRename, &LocalSFTPDelegate::hardlink}) {
        for (const auto& c : cases) {
            test::writeFile(projects / "victim", "victim");
            SFTPError error = failure([&] { (delegate.get()->*request)(c.from, c.to, user); });
            EXPECT_EQ(error.kind(), c.kind) << c.from << " -> " << c.to;
            EXPECT_EQ(test::readFile(outside / "secret"), "secret") << c.from << " -> " << c.to;
            EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u) << c.from << " -> " << c.to;
            EXPECT_FALSE(fs::exists(outside / "new")) << c.from << " -> " << c.to;
            EXPECT_FALSE(fs::exists(projects / "stolen")) << c.from << " -> " << c.to;
            EXPECT_EQ(test::readFile(projects / "victim"), "victim") << c.from << " -> " << c.to;
        }
    }
    EXPECT_TRUE(fs::is_symlink(projects / "Shared"));
    EXPECT_TRUE(fs::is_directory(temporary));
    EXPECT_TRUE(logged("SFTP path escape '/out/secret'"));
}

// What a client sends for a file or folder it creates is what it gets, less
// the umask, as with any program the user runs: a copied script keeps its
// execute bits.
TEST_F(LocalSFTPDelegateTest, CreatedFilesAndFoldersTakeTheClientsModeLessTheUmask) {
    const mode_t saved = ::umask(022);
    auto withMode = [](std::uint32_t mode) {
        SFTPAttributes attributes;
        attributes.permissions = mode;
        return attributes;
    };
    auto modeOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    struct Case {
        std::string name;
        std::optional<std::uint32_t> sent;
        mode_t file, folder;
    };
    const std::vector<Case> cases = {
        {"script", S_IFREG | 0755, 0755, 0755},
        {"wide", 0777, 0755, 0755},
        {"private", 0700, 0700, 0700},
        {"readonly", 0444, 0444, 0444},
        {"group-write", 0664, 0644, 0644},
        {"none", std::nullopt, 0644, 0755},
    };
    for (const auto& c : cases) {
        SFTPAttributes attributes = c.sent ? withMode(*c.sent) : SFTPAttributes{};
        auto file = delegate->open("/" + c.name, kOpenWrite | kOpenCreate | kOpenTruncate, attributes, user);
        delegate->close(file);
        EXPECT_EQ(modeOf(projects / c.name), c.file) << c.name;
        delegate->mkdir("/dir-" + c.name, attributes, user);
        EXPECT_EQ(modeOf(projects / ("dir-" + c.name)), c.folder) << c.name;
    }
    // An existing file keeps its own mode; folders made on the way get the default.
    auto again = delegate->open("/private", kOpenWrite | kOpenCreate | kOpenTruncate, withMode(0777), user);
    delegate->close(again);
    EXPECT_EQ(modeOf(projects / "private"), 0700u);
    delegate->mkdir("/above/below", withMode(0700), user);
    EXPECT_EQ(modeOf(projects / "above"), 0755u);
    EXPECT_EQ(modeOf(projects / "above" / "below"), 0700u);
    ::umask(saved);
}

// sftp's chgrp and chown read the owner before they change it, and ls -l
// shows what stat says: every attribute a client reads is that of the file.
TEST_F(LocalSFTPDelegateTest, AttributesTellOwnerGroupAndTheSizesTheFileSystemCounts) {
    fs::create_directories(projects / "folder" / "inner");
    test::writeFile(projects / "folder" / "f", "12345");
    delegate->symlink("f", "/folder/relative", user);
    delegate->symlink("/folder/f", "/folder/absolute", user);
    auto expectLike = [](const SFTPAttributes& attributes, const fs::path& path, bool follow) {
        struct stat info {};
        ASSERT_EQ(follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(attributes.uid, std::optional<std::uint32_t>(info.st_uid)) << path;
        EXPECT_EQ(attributes.gid, std::optional<std::uint32_t>(info.st_gid)) << path;
        EXPECT_EQ(attributes.size, std::optional<std::uint64_t>(info.st_size)) << path;
        EXPECT_EQ(attributes.permissions, std::optional<std::uint32_t>(info.st_mode)) << path;
    };
    const fs::path folder = projects / "folder";
    expectLike(delegate->stat("/folder", user), folder, true);
    expectLike(delegate->lstat("/folder/relative", user), folder / "relative", false);
    expectLike(delegate->lstat("/folder/absolute", user), folder / "absolute", false);
    expectLike(delegate->stat("/folder/absolute", user), folder / "f", true);
    auto file = delegate->open("/folder/f", kOpenRead, {}, user);
    expectLike(delegate->fstat(file), folder / "f", true);
    delegate->close(file);

    auto listing = delegate->opendir("/folder", user);
    std::vector<std::string> names;
    for (const auto& entry : delegate->readdir(listing)) {
        names.push_back(entry.filename);
        expectLike(entry.attributes, entry.filename == ".." ? projects : folder / entry.filename, false);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "absolute", "f", "inner", "relative"}));
    // At a root ".." is the root itself: what lies above is not the session's to see.
    auto top = delegate->opendir("/", user);
    auto entries = delegate->readdir(top);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1].filename, "..");
    expectLike(entries[1].attributes, projects, false);
}

// chgrp and chown from a client: the kernel decides what the session's user
// may give away; the path checks hold as for every other change.
TEST_F(LocalSFTPDelegateTest, SetstatChangesOwnerAndGroupInsideTheRoots) {
    test::writeFile(projects / "owned", "x");
    struct stat info {};
    ASSERT_EQ(::stat((projects / "owned").c_str(), &info), 0);
    SFTPAttributes change;
    change.uid = info.st_uid;
    change.gid = info.st_gid;
    delegate->setstat("/owned", change, user);
    fs::create_directory_symlink(outside, projects / "out");
    const gid_t otherGroup = info.st_gid + 4242;
    change.gid = otherGroup;
    EXPECT_EQ(failure([&] { delegate->setstat("/out/secret", change, user); }).kind(), SFTPError::Kind::pathEscape);
    ASSERT_EQ(::stat((outside / "secret").c_str(), &info), 0);
    EXPECT_NE(info.st_gid, otherGroup);
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to a group it is not in";
    delegate->setstat("/owned", change, user);
    ASSERT_EQ(::stat((projects / "owned").c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, otherGroup);
    EXPECT_EQ(delegate->stat("/owned", user).gid, std::optional<std::uint32_t>(otherGroup));
}

TEST_F(LocalSFTPDelegateTest, SymlinkTakesTheTargetFirstAndPointsAtTheMappedTarget) {
    test::writeFile(projects / "target.txt", "t");
    delegate->symlink("/target.txt", "/link", user);
    ASSERT_TRUE(fs::is_symlink(projects / "link"));
    EXPECT_EQ(fs::read_symlink(projects / "link"), projects / "target.txt");
    EXPECT_EQ(delegate->readlink("/link", user).filename, "/target.txt");
    EXPECT_EQ(delegate->stat("/link", user).size, std::optional<std::uint64_t>(1));
    EXPECT_THROW(delegate->symlink("/target.txt", "/link", user), SFTPError);
    EXPECT_THROW(delegate->readlink("/target.txt", user), SFTPError);
}

TEST_F(LocalSFTPDelegateTest, RootsComeFromTheProviderForEveryRequest) {
    test::writeFile(projects / "f", "x");
    delegate->stat("/f", user);
    delegate->stat("/f", std::nullopt);
    EXPECT_EQ(seenUsers, (std::vector<User>{user, std::nullopt}));
    refuseRoots = true;
    try {
        delegate->stat("/f", user);
        FAIL() << "expected the provider's refusal";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "TeamIsolation");
        EXPECT_EQ(std::string(error.what()), "ticket required before files/shell");
    }
}

TEST(LocalSFTPDelegateNames, SanitizedNamesAndTheSharedMount) {
    EXPECT_EQ(LocalSFTPDelegate::sanitizedEntryName(std::string_view("abc\0def", 7), std::nullopt),
              std::optional<std::string>("abc"));
    EXPECT_EQ(LocalSFTPDelegate::sanitizedEntryName(" x ", std::nullopt), std::optional<std::string>(" x "));
    EXPECT_EQ(LocalSFTPDelegate::sanitizedEntryName(std::string_view("\0", 1), std::string("fb")),
              std::optional<std::string>("fb"));
    std::string longName(600, 'a');
    EXPECT_EQ(LocalSFTPDelegate::sanitizedEntryName(longName, std::nullopt)->size(), 512u);
    std::string accented;
    for (int index = 0; index < 300; ++index) accented += "\xC3\xA9";  // é, two bytes each
    EXPECT_EQ(LocalSFTPDelegate::sanitizedEntryName(accented, std::nullopt)->size(), 512u);
    EXPECT_TRUE(LocalSFTPDelegate::isSharedMountPath("/shared/"));
    EXPECT_FALSE(LocalSFTPDelegate::isSharedMountPath("/Shared/docs"));
}

}  // namespace
}  // namespace velto::SFTPProtocol
