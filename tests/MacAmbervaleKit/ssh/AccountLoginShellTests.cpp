#include "MacAmbervaleKit/ssh/AccountLoginShell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

TEST(AccountLoginShellTest, AnEntryThatNamesNoExecutableProgramFallsBackToBinSh) {
    test::TempDir dir;
    const auto script = dir / "not-executable";
    test::writeFile(script, "echo never\n");
    ::chmod(script.c_str(), 0644);
    const auto program = dir / "shell";
    test::writeFile(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    struct Case {
        std::optional<std::string> entry;
        std::string program;
        std::string problem;
    };
    const std::vector<Case> cases{
        {program.string(), program.string(), ""},
        {std::string(), "/bin/sh", "its passwd entry names no shell"},
        {std::nullopt, "/bin/sh", "the account has no passwd entry"},
        {(dir / "missing").string(), "/bin/sh", "\"" + (dir / "missing").string() + "\" is not an executable program"},
        {dir.path().string(), "/bin/sh", "\"" + dir.path().string() + "\" is not an executable program"},
        {script.string(), "/bin/sh", "\"" + script.string() + "\" is not an executable program"},
    };
    for (const auto& c : cases) {
        const auto choice = AccountLoginShell::fromEntry(c.entry);
        EXPECT_EQ(choice.program, c.program) << c.entry.value_or("(none)");
        EXPECT_EQ(choice.problem, c.problem) << c.entry.value_or("(none)");
    }
}

}  // namespace
}  // namespace velto
