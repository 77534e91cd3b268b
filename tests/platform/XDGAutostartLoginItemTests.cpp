#include "platform/XDGAutostartLoginItem.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

class XDGAutostartLoginItemTests : public ::testing::Test {
protected:
    std::filesystem::path makeProgram(const std::string& name) {
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        test::writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    test::TempDir dir;
    std::filesystem::path entry = dir / "config" / "autostart" / "VeltoMacAmbervale.desktop";
};

TEST_F(XDGAutostartLoginItemTests, RegisteringWritesAnEntryThatStartsTheProgram) {
    const auto program = makeProgram("bin/VeltoMacAmbervale");
    XDGAutostartLoginItem item(entry, program);
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    const std::string text = test::readFile(entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    // The program is the last word, after the step that asks for a scope.
    EXPECT_NE(text.find("Exec=/bin/sh -c "), std::string::npos) << text;
    EXPECT_NE(text.find(" \"" + program.string() + "\"\n"), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(::stat(entry.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    item.unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    EXPECT_NO_THROW(item.unregisterItem()) << "a missing entry is not an error";
}

TEST_F(XDGAutostartLoginItemTests, ProgramPathsWithReservedCharactersSurviveTheRoundTrip) {
    for (const std::string name : {"with space/Velto", "quote\"d/Velto", "dollar$HOME/Velto", "back\\slash/Velto",
                                   "tick`x`/Velto", "per%cent/Velto %f", "semi;colon/Velto"}) {
        const auto program = makeProgram(name);
        const std::string exec = XDGAutostartLoginItem::execValue(program);
        EXPECT_EQ(XDGAutostartLoginItem::programOfExec(exec), program.string()) << exec;
        XDGAutostartLoginItem item(entry, program);
        item.registerItem();
        EXPECT_EQ(item.status(), LoginItemStatus::enabled) << exec;
    }
}

TEST_F(XDGAutostartLoginItemTests, AControlCharacterInThePathIsRefused) {
    XDGAutostartLoginItem item(entry, dir / "new\nline");
    EXPECT_THROW(item.registerItem(), Error);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(XDGAutostartLoginItemTests, TheEntryDecidesTheStatus) {
    const auto program = makeProgram("bin/velto");
    struct Case {
        std::string name;
        std::string text;
        LoginItemStatus status;
    };
    const std::string exec = "Exec=" + XDGAutostartLoginItem::execValue(program) + "\n";
    const std::vector<Case> cases{
        {"ours", "[Desktop Entry]\nType=Application\n" + exec, LoginItemStatus::enabled},
        {"by_name_on_the_path", "[Desktop Entry]\nType=Application\nExec=sh -c true\n", LoginItemStatus::enabled},
        {"turned_off_by_the_session", "[Desktop Entry]\nType=Application\n" + exec + "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::requiresApproval},
        {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n" + exec, LoginItemStatus::requiresApproval},
        {"program_gone", "[Desktop Entry]\nType=Application\nExec=\"" + (dir / "gone").string() + "\"\n",
         LoginItemStatus::notFound},
        // The shell that starts it in a scope is there; the program is not.
        {"our_program_gone",
         "[Desktop Entry]\nType=Application\nExec=" + XDGAutostartLoginItem::execValue(dir / "gone") + "\n",
         LoginItemStatus::notFound},
        {"not_an_application", "[Desktop Entry]\nType=Link\n" + exec, LoginItemStatus::unknown},
        {"no_exec", "[Desktop Entry]\nType=Application\n", LoginItemStatus::unknown},
        {"unterminated_quote", "[Desktop Entry]\nType=Application\nExec=\"/bin/sh\n", LoginItemStatus::unknown},
        {"field_code_only", "[Desktop Entry]\nType=Application\nExec=%f\n", LoginItemStatus::unknown},
        {"other_group", "[Desktop Action x]\nType=Application\n" + exec, LoginItemStatus::unknown},
        {"garbage", "\x01\x02 not a desktop entry", LoginItemStatus::unknown},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(entry.parent_path());
        test::writeFile(entry, c.text);
        EXPECT_EQ(XDGAutostartLoginItem(entry, program).status(), c.status) << c.name;
    }
}

TEST_F(XDGAutostartLoginItemTests, TheDefaultEntryFollowsXDGConfigHome) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string before = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    EXPECT_EQ(XDGAutostartLoginItem::defaultEntryFile(), dir / "cfg" / "autostart" / "VeltoMacAmbervale.desktop");
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace velto
