#include "MacAmbervaleKit/files/PathJail.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// A projects root, a temporary root and a folder outside both, side by side
// in a fresh folder, so that climbing out of one root lands nowhere allowed.
class PathJailTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(dir.path());
        projects = base / "Projects";
        temporary = base / "tmp";
        outside = base / "outside";
        fs::create_directories(projects / "src");
        fs::create_directories(temporary);
        fs::create_directories(outside);
        test::writeFile(outside / "secret", "secret");
    }

    PathJailRoots roots() const {
        PathJailRoots roots;
        roots.projectsRoot = projects;
        roots.temporaryRoot = temporary;
        return roots;
    }

    fs::path resolve(const std::string& text) const { return PathJail::resolveInJail(text, roots()); }

    // Links of every kind in the projects root: out of it, relative, dangling,
    // a loop, and one whose target climbs out of a folder not there yet.
    void makeLinks() const {
        fs::create_directory_symlink(outside, projects / "out");
        fs::create_symlink("src", projects / "relative");
        fs::create_symlink(projects / "missing-target", projects / "dangling");
        fs::create_symlink("loop", projects / "loop");
        fs::create_symlink("nothing/../out", projects / "climb");
    }

    test::ScratchDir dir;
    fs::path base, projects, temporary, outside;
};

TEST(PathJailStandardize, CleansLexically) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/./b/", "/a/b"},
        {"//a//b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/../../..", "/"},
        {"/../x", "/x"},
        {"/a/b/../../c/./d/..", "/c"},
    };
    for (const auto& c : cases) EXPECT_EQ(PathJail::standardize(c.input), fs::path(c.expected)) << c.input;
}

TEST(PathJailIsInside, ComparesWholeComponents) {
    EXPECT_TRUE(PathJail::isInside("/r/Projects", "/r/Projects"));
    EXPECT_TRUE(PathJail::isInside("/r/Projects/a", "/r/Projects"));
    EXPECT_FALSE(PathJail::isInside("/r/Projects-old", "/r/Projects"));
    EXPECT_FALSE(PathJail::isInside("/r", "/r/Projects"));
    EXPECT_TRUE(PathJail::isInside("/anything", "/"));
}

TEST(PathJailContainingRoot, PrefersTheInnermostRoot) {
    std::vector<fs::path> roots{"/tmp", "/tmp/x/Projects"};
    EXPECT_EQ(PathJail::containingRoot("/tmp/x/Projects/a", roots), std::optional<std::size_t>(1));
    EXPECT_EQ(PathJail::containingRoot("/tmp/x/other", roots), std::optional<std::size_t>(0));
    EXPECT_EQ(PathJail::containingRoot("/etc", roots), std::nullopt);
}

TEST_F(PathJailTest, ResolvingLinksFollowsLinksAsFarAsThePathExists) {
    makeLinks();

    EXPECT_EQ(PathJail::resolvingLinks(projects / "out" / "secret"), outside / "secret");
    EXPECT_EQ(PathJail::resolvingLinks(projects / "relative" / "new" / "file"), projects / "src" / "new" / "file");
    EXPECT_EQ(PathJail::resolvingLinks(projects / "dangling" / "x"), projects / "missing-target" / "x");
    EXPECT_EQ(PathJail::resolvingLinks(projects / "climb" / "secret"), outside / "secret");
    EXPECT_EQ(PathJail::resolvingLinks(projects / "loop"), projects / "loop");
    EXPECT_EQ(PathJail::resolvingLinks(projects / "not" / "there"), projects / "not" / "there");
}

// Below a root the root's own part is taken as resolved and only the names
// under it are looked at; the answer is the one a walk from "/" gives, for a
// root named through a link too.
TEST_F(PathJailTest, ResolvingBelowARootAnswersAsAWalkFromTheTop) {
    makeLinks();
    test::writeFile(projects / "src" / "a.txt", "a");
    fs::create_directory_symlink(base, base / "via");
    const fs::path named = base / "via" / "Projects";  // the root as written, through a link
    const std::vector<fs::path> lexicalRoots{named, temporary};
    const std::vector<fs::path> resolvedRoots{projects, temporary};
    struct Case {
        const char* below;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"", projects},
        {"src", projects / "src"},
        {"src/a.txt", projects / "src" / "a.txt"},
        {"src/a.txt/more", projects / "src" / "a.txt" / "more"},
        {"out/secret", outside / "secret"},
        {"relative/new/file", projects / "src" / "new" / "file"},
        {"dangling/x", projects / "missing-target" / "x"},
        {"climb/secret", outside / "secret"},
        {"loop", projects / "loop"},
        {"not/there", projects / "not" / "there"},
    };
    for (const auto& c : cases) {
        fs::path path = PathJail::standardize(named / c.below);
        EXPECT_EQ(PathJail::resolvingLinksBelow(path, lexicalRoots, resolvedRoots), c.expected) << c.below;
        EXPECT_EQ(PathJail::resolvingLinks(path), c.expected) << c.below;
    }
    // Outside every root it is the walk from "/" alone.
    EXPECT_EQ(PathJail::resolvingLinksBelow(base / "via" / "outside" / "secret", lexicalRoots, resolvedRoots),
              outside / "secret");
}

// A relative link target is walked from the link's folder the way the kernel
// walks it: ".." after a link climbs out of where the link leads.
TEST_F(PathJailTest, ARelativeLinkTargetIsFollowedFromItsFolderAsTheKernelDoes) {
    fs::create_directories(outside / "deep" / "er");
    fs::create_directory_symlink(outside / "deep" / "er", projects / "src" / "to-outside");
    fs::create_directory_symlink(projects / "src", base / "src-link");
    struct Case {
        fs::path folder;
        const char* target;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {projects / "src", "a.txt", projects / "src" / "a.txt"},
        {projects / "src", "../a.txt", projects / "a.txt"},
        {projects / "src", "./x/../../y", projects / "y"},
        {projects / "src", "../../outside/secret", outside / "secret"},
        {projects / "src", "to-outside/../secret", outside / "deep" / "secret"},
        {projects / "src", "to-outside/../../secret", outside / "secret"},
        {base / "src-link", "../a.txt", projects / "a.txt"},  // the folder itself is taken with its links resolved
        {projects, "/etc/../outside", fs::path("/outside")},
        {projects, "", projects},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathJail::resolvingLinksFrom(c.folder, c.target), c.expected) << c.folder << " " << c.target;
    }
    // Lexical cleaning alone would have kept this one inside the projects root.
    EXPECT_EQ(PathJail::standardize(projects / "src" / "to-outside/../secret"), projects / "src" / "secret");
}

TEST_F(PathJailTest, AcceptsPathsInsideTheRoots) {
    fs::create_directory(projects / "x");
    fs::create_symlink(projects / "src", projects / "inner-link");
    EXPECT_EQ(resolve(""), projects);
    EXPECT_EQ(resolve(projects.string()), projects);
    EXPECT_EQ(resolve("src/main.cpp"), projects / "src" / "main.cpp");
    EXPECT_EQ(resolve("x/../src"), projects / "src");
    EXPECT_EQ(resolve("  src  "), projects / "src");
    EXPECT_EQ(resolve("inner-link/a"), projects / "src" / "a");
    EXPECT_EQ(resolve((projects / "new" / "file").string()), projects / "new" / "file");
}

TEST_F(PathJailTest, RefusesPathsThatLeaveTheRoots) {
    fs::create_directory_symlink(outside, projects / "out");
    fs::create_directory(base / "Projects-old");
    const std::vector<std::string> escapes = {
        "..",
        "../outside/secret",
        "src/../../outside",
        "out/secret",
        (outside / "secret").string(),
        (base / "Projects-old").string(),
        "/etc/passwd",
        "/tmp/../outside/secret",
        "/tmp/../../..",
    };
    for (const auto& text : escapes) {
        EXPECT_THROW(resolve(text), PathJailError) << text;
    }
}

TEST_F(PathJailTest, ATemporaryPathIsCheckedAgainstTheTemporaryRoot) {
    EXPECT_EQ(resolve("/tmp"), temporary);
    EXPECT_EQ(resolve("/private/tmp"), temporary);
    EXPECT_EQ(resolve("/tmp/a/b"), temporary / "a" / "b");
    EXPECT_EQ(resolve("/private/tmp/a/tmp/b"), temporary / "a" / "tmp" / "b");
    fs::create_directory_symlink(outside, temporary / "out");
    EXPECT_THROW(resolve("/tmp/out/secret"), PathJailError);
    // "/tmpfoo" is an ordinary absolute path, not a temporary one.
    EXPECT_THROW(resolve("/tmpfoo"), PathJailError);
}

TEST_F(PathJailTest, ALinkThenDoubleDotNeverFollowsTheLink) {
    // "out/.." is cleaned to the projects root before any link is looked at.
    fs::create_directory_symlink(outside, projects / "out");
    EXPECT_EQ(resolve("out/../src"), projects / "src");
}

TEST_F(PathJailTest, TheEscapeNamesTheTextTheResultAndTheRoots) {
    try {
        resolve("../outside/secret");
        FAIL() << "expected an escape";
    } catch (const PathJailError& error) {
        EXPECT_EQ(error.virtualPath(), "../outside/secret");
        EXPECT_EQ(error.resolved(), (outside / "secret").string());
        EXPECT_EQ(error.roots(), (std::vector<std::string>{projects.string(), temporary.string()}));
        EXPECT_EQ(std::string(error.what()),
                  "Path escapes jail: '../outside/secret' resolved to '" + (outside / "secret").string() +
                      "' which is outside the allowed roots [" + projects.string() + ", " + temporary.string() +
                      "]. scripts.run is jailed to the same roots as SFTP (Projects + tmp + TeamShared when Team "
                      "isolation is on; otherwise the Ambervale projects root).");
        EXPECT_EQ(error, PathJailError(error.virtualPath(), error.resolved(), error.roots()));
        EXPECT_FALSE(error == PathJailError("other", error.resolved(), error.roots()));
    }
}

TEST_F(PathJailTest, TildePathsAreTakenFromTheHomeFolder) {
    const char* savedHome = std::getenv("HOME");
    std::string saved = savedHome ? savedHome : "";
    ::setenv("HOME", base.c_str(), 1);
    EXPECT_EQ(PathJail::expandTilde("~"), base.string());
    EXPECT_EQ(PathJail::expandTilde("~/Projects/a"), (base / "Projects" / "a").string());
    EXPECT_EQ(PathJail::expandTilde("plain"), "plain");
    EXPECT_EQ(PathJail::expandTilde("~no-such-account-here/x"), "~no-such-account-here/x");
    if (const passwd* root = getpwnam("root")) {
        EXPECT_EQ(PathJail::expandTilde("~root/x"), std::string(root->pw_dir) + "/x");
    }
    EXPECT_EQ(PathJail::defaultProjectsRoot(), base / "Projects");
    EXPECT_EQ(resolve("~/Projects/src"), projects / "src");
    EXPECT_THROW(resolve("~"), PathJailError);
    if (savedHome) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST(PathJailIsPathLike, RecognisesAbsoluteAndHomePaths) {
    struct Case {
        const char* text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"/", true},     {"~", true},         {"~/notes", true}, {"  /a ", true}, {"~notes", false},
        {"./a", false},  {"relative/a", false}, {"", false},     {"  ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PathJail::isPathLike(c.text), c.expected) << '"' << c.text << '"';
}

TEST_F(PathJailTest, PathArgumentsAreResolvedOnlyWhenPathLike) {
    EXPECT_EQ(PathJail::resolvePathArgument("--out=" + (projects / "build").string(), roots()),
              std::optional<fs::path>(projects / "build"));
    EXPECT_EQ(PathJail::resolvePathArgument("/tmp/log", roots()), std::optional<fs::path>(temporary / "log"));
    EXPECT_EQ(PathJail::resolvePathArgument("--mode=fast", roots()), std::nullopt);
    EXPECT_EQ(PathJail::resolvePathArgument("relative/file", roots()), std::nullopt);
    EXPECT_EQ(PathJail::resolvePathArgument("   ", roots()), std::nullopt);
    EXPECT_THROW(PathJail::resolvePathArgument("--in=/etc/passwd", roots()), PathJailError);
}

TEST_F(PathJailTest, TeammateRootsAreProjectsItsTmpSiblingAndTheSharedFolder) {
    fs::path teammate = base / "Tenants" / "u1" / "Projects";
    fs::create_directories(teammate);
    fs::create_directories(base / "Tenants" / "u1" / "tmp");
    fs::create_directories(base / "TeamShared" / "org");
    PathJailRoots armed = PathJailRoots::teammate(teammate, base / "TeamShared" / "org");
    EXPECT_TRUE(armed.isolationArmed);
    EXPECT_EQ(armed.allowedRoots(), (std::vector<fs::path>{teammate, base / "Tenants" / "u1" / "tmp",
                                                            base / "TeamShared" / "org"}));
    EXPECT_EQ(PathJail::resolveInJail("/tmp/a/tmp/b", armed), base / "Tenants" / "u1" / "tmp" / "a" / "tmp" / "b");
    EXPECT_EQ(PathJail::resolveInJail((base / "TeamShared" / "org" / "doc").string(), armed),
              base / "TeamShared" / "org" / "doc");
    EXPECT_THROW(PathJail::resolveInJail("/tmp/../../u2/Projects", armed), PathJailError);
    EXPECT_THROW(PathJail::resolveInJail(projects.string(), armed), PathJailError);
}

TEST(PathJailRootsTest, UnisolatedRootsAreTheProjectsRootAndTheSystemTemporaryFolder) {
    PathJailRoots roots = PathJailRoots::unisolated("/home/someone/Projects/");
    EXPECT_FALSE(roots.isolationArmed);
    EXPECT_EQ(roots.allowedRoots(), (std::vector<fs::path>{"/home/someone/Projects", "/tmp"}));
}

}  // namespace
}  // namespace velto
