#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"
#include "support/TestSupport.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A projects folder with the workspace "ws", a sibling project "other", and
// links from the workspace into the sibling and out to a folder elsewhere.
class HostAgentFileToolsTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(ws() / "sub");
        fs::create_directories(projects_.path() / "other");
        write(ws() / "a.txt", "alpha");
        write(projects_.path() / "other" / "o.txt", "other");
        write(outside_.path() / "secret.txt", "secret");
        fs::create_directory_symlink("../other", ws() / "in");
        fs::create_directory_symlink(outside_.path(), ws() / "out");
    }

    fs::path ws() const { return projects_.path() / "ws"; }

    HostAgentToolResult call(const std::string& name, const Json& arguments) {
        return executor_.executeTool(name, arguments.dump(), HostAgentToolContext{.workspaceRoot = ws(),
                                                                                  .projectsRoot = projects_.path()});
    }

    ScratchDir projects_;
    ScratchDir outside_;
    HostAgentToolExecutor executor_{HostAgentToolExecutor::Services{}};
};

TEST_F(HostAgentFileToolsTests, ResultsOfTheFileTools) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string text;
        bool isError;
    };
    const std::string other = (projects_.path() / "other").string();
    const std::vector<Case> cases{
        {"list_dir", Json::object(), "a.txt\nin\nout\nsub", false},
        {"list_dir", {{"path", "sub"}}, "(empty)", false},
        {"list_dir", {{"path", "in"}}, "o.txt", false},
        {"read_file", {{"path", "../other/o.txt"}}, "other", false},
        {"read_file", {{"path", "in/o.txt"}}, "other", false},
        {"read_file", {{"path", "out/secret.txt"}}, "Path escapes workspace: out/secret.txt", true},
        {"read_file", {{"path", "/etc/hosts"}}, "Path escapes workspace: /etc/hosts", true},
        {"read_file", {{"path", "  /etc/hosts "}}, "Path escapes workspace:   /etc/hosts ", true},
        {"read_file", {{"path", "../../x"}}, "Path escapes workspace: ../../x", true},
        {"read_file", {{"path", " nope.txt "}}, "Not found:  nope.txt ", true},
        {"write_file", {{"path", "out/new.txt"}, {"content", "x"}}, "Path escapes workspace: out/new.txt", true},
        {"create_dir", {{"path", "sub"}}, "Created " + (ws() / "sub").string(), false},
        {"delete_path", {{"path", "."}}, "Refusing to delete the workspace root", true},
        {"delete_path", Json::object(), "Refusing to delete the workspace root", true},
        {"delete_path", {{"path", ".."}, {"recursive", true}}, "Refusing to delete an allowed root", true},
        {"delete_path", {{"path", "sub"}}, "Directory delete requires recursive=true", true},
        {"move_path", {{"from", "a.txt"}, {"to", "/etc/x"}}, "Path escapes workspace: /etc/x", true},
        {"rm", Json::object(), "Unknown tool: rm", true},
        {"MCP.x", Json::object(), "Unknown tool: MCP.x", true},
    };
    for (const auto& c : cases) {
        const auto result = call(c.tool, c.arguments);
        EXPECT_EQ(result.text, c.text) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(result.isError, c.isError) << c.tool << " " << c.arguments.dump();
    }
    EXPECT_TRUE(fs::exists(projects_.path() / "other" / "o.txt"));
    EXPECT_TRUE(fs::exists(ws() / "sub"));
}

TEST_F(HostAgentFileToolsTests, ArgumentsThatAreNotAnObjectReadAsEmpty) {
    for (const std::string text : {"not json", "[1,2]"}) {
        const auto listed = executor_.executeTool("list_dir", text, {.workspaceRoot = ws(), .projectsRoot = projects_.path()});
        EXPECT_EQ(listed.text, "a.txt\nin\nout\nsub");
    }
}

TEST_F(HostAgentFileToolsTests, ReadFileClampsItsLimitAndCutsAtAWholeCharacter) {
    std::string text(999, 'a');
    text += "é";  // bytes 999 and 1000: the 1000-byte cut falls inside it
    text += std::string(600000, 'b');
    write(ws() / "big.txt", text);
    EXPECT_EQ(call("read_file", {{"path", "big.txt"}, {"max_bytes", 10}}).text, std::string(999, 'a'));
    EXPECT_EQ(call("read_file", {{"path", "big.txt"}, {"max_bytes", 10000000}}).text.size(), 500000u);
    EXPECT_EQ(call("read_file", {{"path", "big.txt"}, {"max_bytes", "5000"}}).text.size(), 200000u);
    EXPECT_EQ(call("read_file", {{"path", "big.txt"}, {"max_bytes", 1000.5}}).text.size(), 200000u);
    write(ws() / "bin", std::string("\xff\xfe\x00", 3));
    const auto binary = call("read_file", {{"path", "bin"}});
    EXPECT_EQ(binary.text, "Binary or non-UTF8 file (3 bytes)");
    EXPECT_TRUE(binary.isError);
}

TEST_F(HostAgentFileToolsTests, WriteFileCreatesParentsAndKeepsAReplacedFilesMode) {
    EXPECT_EQ(call("write_file", {{"path", "a/b/c.txt"}, {"content", "hello"}}).text, "Wrote 5 bytes to a/b/c.txt");
    EXPECT_EQ(readFile(ws() / "a/b/c.txt"), "hello");
    ::chmod((ws() / "a.txt").c_str(), 0750);
    EXPECT_FALSE(call("write_file", {{"path", "a.txt"}, {"content", "new"}}).isError);
    EXPECT_EQ(readFile(ws() / "a.txt"), "new");
    struct stat info {};
    ::stat((ws() / "a.txt").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_TRUE(call("write_file", {{"content", "x"}}).isError);
}

TEST_F(HostAgentFileToolsTests, MoveOntoAnExistingFileKeepsBoth) {
    write(ws() / "b.txt", "beta");
    const auto refused = call("move_path", {{"from", "a.txt"}, {"to", "b.txt"}});
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(readFile(ws() / "a.txt"), "alpha");
    EXPECT_EQ(readFile(ws() / "b.txt"), "beta");
    const auto moved = call("move_path", {{"from", "a.txt"}, {"to", "sub/new/b.txt"}});
    EXPECT_EQ(moved.text, "Moved a.txt → " + (ws() / "sub/new/b.txt").string());
    EXPECT_EQ(readFile(ws() / "sub/new/b.txt"), "alpha");
}

TEST_F(HostAgentFileToolsTests, DeleteFollowsALinkInsideAndTakesFoldersOnlyWhenRecursive) {
    EXPECT_FALSE(call("delete_path", {{"path", "in/o.txt"}}).isError);
    EXPECT_FALSE(fs::exists(projects_.path() / "other" / "o.txt"));
    fs::create_directories(ws() / "tree/deep");
    write(ws() / "tree/deep/f", "f");
    fs::create_directory_symlink(outside_.path(), ws() / "tree/deep/escape");
    EXPECT_EQ(call("delete_path", {{"path", "tree"}, {"recursive", "yes"}}).text,
              "Deleted " + (ws() / "tree").string());
    EXPECT_FALSE(fs::exists(ws() / "tree"));
    // The link inside the tree was removed, never followed.
    EXPECT_EQ(readFile(outside_.path() / "secret.txt"), "secret");
}

}  // namespace
}  // namespace velto::test
