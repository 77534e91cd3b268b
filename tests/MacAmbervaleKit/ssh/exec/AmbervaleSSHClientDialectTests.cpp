#include "MacAmbervaleKit/ssh/exec/AmbervaleSSHClientDialect.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

namespace Rules = AmbervaleSSHClientDialectRules;

struct DialectCase {
    std::string command;
    std::map<std::string, std::string> environment;
    bool remoteSSH;
    bool needsStdin;
};

class DialectTable : public ::testing::TestWithParam<DialectCase> {};

TEST_P(DialectTable, ClassifiesCommandAndHints) {
    const auto& c = GetParam();
    EXPECT_EQ(Rules::isRemoteSSH(c.command, c.environment), c.remoteSSH) << c.command;
    EXPECT_EQ(Rules::needsStdin(c.command), c.needsStdin) << c.command;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialectTable,
    ::testing::Values(
        // Hints decide whatever the command.
        DialectCase{"ls -la", {{"VELTO_CLIENT", "  VSCode-Extension \n"}}, true, false},
        DialectCase{"ls", {{"VELTO_CLIENT_TRANSPORT", "REMOTE-SSH"}}, true, false},
        DialectCase{"ls", {{"VELTO_CLIENT_TRANSPORT", "remote_ssh"}}, false, false},
        DialectCase{"bash -s", {{"VELTO_CLIENT_TRANSPORT", "remote_ssh"}}, true, true},
        DialectCase{"ls", {{"VELTO_CLIENT", "ipad-app"}, {"VELTO_CLIENT_APP", "vscode-extension"}}, false, false},
        // Without hints the command's shape decides.
        DialectCase{"bash -s", {}, true, true},
        DialectCase{"bash -s -- --flag", {}, true, true},
        DialectCase{"bash -sx", {}, false, false},
        DialectCase{"bash -lsx", {}, true, true},
        // A command for bash in the words: still of that shape, or not
        // bash reading its script at all.
        DialectCase{"bash -lsc 'echo ran'", {}, true, true},
        DialectCase{"bash -sc 'echo ran'", {}, false, false},
        DialectCase{"bash -l -s -c 'echo ran'", {}, false, false},
        DialectCase{"BASH -ls", {}, false, false},
        DialectCase{"  bash --login -c bash \n", {}, true, true},
        DialectCase{"bash -l -c bash", {}, true, true},
        DialectCase{"bash -l -c bashful", {}, true, true},
        DialectCase{"bash -l -c 'echo hi'", {}, false, false},
        DialectCase{"echo bash -s", {}, false, false},
        DialectCase{"uname -a", {}, false, false}));

TEST(AmbervaleSSHClientDialect, RawValuesAreOnlyTheTwoCaseNames) {
    EXPECT_EQ(rawValue(AmbervaleSSHClientDialect::native), "native");
    EXPECT_EQ(rawValue(AmbervaleSSHClientDialect::remoteSsh), "remoteSsh");
    EXPECT_EQ(parseAmbervaleSSHClientDialect("remoteSsh"), AmbervaleSSHClientDialect::remoteSsh);
    EXPECT_EQ(parseAmbervaleSSHClientDialect("native"), AmbervaleSSHClientDialect::native);
    EXPECT_FALSE(parseAmbervaleSSHClientDialect("remote-ssh"));
    EXPECT_FALSE(parseAmbervaleSSHClientDialect("Native"));
}

}  // namespace
}  // namespace velto
