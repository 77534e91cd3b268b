#include "platform/DesktopEntry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

using Argv = std::optional<std::vector<std::string>>;

DesktopEntry withExec(const std::string& exec) {
    DesktopEntry entry;
    entry.id = "viewer.desktop";
    entry.path = "/usr/share/applications/viewer.desktop";
    entry.name = "Photo Viewer";
    entry.icon = "viewer-icon";
    entry.exec = exec;
    return entry;
}

TEST(DesktopEntryTests, ExecBecomesArgvByTheQuotingRules) {
    struct Case {
        std::string exec;
        Argv argv;
    };
    const std::vector<Case> cases{
        {"viewer", Argv{{"viewer"}}},
        {"  /opt/v/bin/viewer   --new  ", Argv{{"/opt/v/bin/viewer", "--new"}}},
        {R"("/opt/My Apps/viewer" -x)", Argv{{"/opt/My Apps/viewer", "-x"}}},
        {R"(viewer "a \"b\" \\c \$HOME \`id\`")", Argv{{"viewer", R"(a "b" \c $HOME `id`)"}}},
        {R"(viewer pre"fix and"post)", Argv{{"viewer", "prefix andpost"}}},
        {R"(viewer "")", Argv{{"viewer", ""}}},
        // No shell sees the words: shell syntax is plain text.
        {"viewer ; rm -rf ~ | cat $(id) > /tmp/x", Argv{{"viewer", ";", "rm", "-rf", "~", "|", "cat", "$(id)", ">", "/tmp/x"}}},
        // Files and URLs are never passed; their codes drop, with the word when alone.
        {"viewer %f %F %u %U --open=%u", Argv{{"viewer", "--open="}}},
        {"viewer 100%% %d %D %n %N %v %m", Argv{{"viewer", "100%"}}},
        {"viewer --title %c --title=%c", Argv{{"viewer", "--title", "Photo Viewer", "--title=Photo Viewer"}}},
        {"viewer %k", Argv{{"viewer", "/usr/share/applications/viewer.desktop"}}},
        {"viewer %i", Argv{{"viewer", "--icon", "viewer-icon"}}},
        // Malformed: an open quote, an escape the quotes do not allow, an
        // unknown or cut field code, no program at all.
        {R"(viewer "open)", std::nullopt},
        {R"(viewer "a\nb")", std::nullopt},
        {R"(viewer "trailing\)", std::nullopt},
        {"viewer %x", std::nullopt},
        {"viewer 50%", std::nullopt},
        {"%f", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(withExec(c.exec).arguments(), c.argv) << c.exec;
}

TEST(DesktopEntryTests, AnEmptyIconOrPathDropsItsCode) {
    DesktopEntry entry = withExec("viewer %i %k");
    entry.icon.clear();
    entry.path.clear();
    EXPECT_EQ(entry.arguments(), (Argv{{"viewer"}}));
}

TEST(DesktopEntryTests, ReadsTheApplicationFromTheDesktopEntryGroup) {
    const std::string text =
        "# a comment\n"
        "[Desktop Entry]\n"
        "Type = Application\n"
        "Name=Photo\\sViewer\n"
        "Name[de]=Bildbetrachter\n"
        "Exec=viewer \"a\\\\\\\\b\" %U\n"
        "Icon=viewer\n"
        "Path=/srv/photos\n"
        "StartupWMClass=PhotoViewer\n"
        "NoDisplay=true\n"
        "\n"
        "[Desktop Action New]\n"
        "Name=Other\n"
        "Exec=other\n";
    const auto entry = DesktopEntry::parse(text, "viewer.desktop", "/apps/viewer.desktop");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->id, "viewer.desktop");
    EXPECT_EQ(entry->path, "/apps/viewer.desktop");
    EXPECT_EQ(entry->name, "Photo Viewer");
    EXPECT_EQ(entry->icon, "viewer");
    EXPECT_EQ(entry->workingDirectory, "/srv/photos");
    EXPECT_EQ(entry->startupWMClass, "PhotoViewer");
    EXPECT_TRUE(entry->noDisplay);
    EXPECT_FALSE(entry->hidden);
    // The string layer turns "\\\\" into "\\", the quoting layer into "\".
    EXPECT_EQ(entry->arguments(), (Argv{{"viewer", "a\\b"}}));
}

TEST(DesktopEntryTests, OnlyApplicationsCount) {
    struct Case {
        std::string text;
        bool isApp;
        std::string name;
    };
    const std::vector<Case> cases{
        {"[Desktop Entry]\nType=Application\nExec=viewer\n", true, "viewer"},
        {"[Desktop Entry]\nType=Link\nURL=https://example.com\nExec=viewer\n", false, ""},
        {"[Desktop Entry]\nExec=viewer\n", false, ""},
        {"[Desktop Entry]\nType=Application\nName=No Program\n", false, ""},
        {"Type=Application\nExec=viewer\n", false, ""},
        {"[Desktop Action A]\nType=Application\nExec=viewer\n", false, ""},
        // Keys of a later group never reach the entry.
        {"[Desktop Entry]\nType=Application\nExec=viewer\n[Other]\nName=Wrong\n", true, "viewer"},
        // A deleted entry is kept (it hides other files of its id) without Exec.
        {"[Desktop Entry]\nType=Application\nHidden=true\n", true, "viewer"},
    };
    for (const auto& c : cases) {
        const auto entry = DesktopEntry::parse(c.text, "viewer.desktop", "/apps/viewer.desktop");
        EXPECT_EQ(entry.has_value(), c.isApp) << c.text;
        if (entry) {
            EXPECT_EQ(entry->name, c.name) << c.text;
        }
    }
}

TEST(DesktopEntryTests, InvalidUTF8IsRepairedAndTheSizeIsBounded) {
    const std::string text = "[Desktop Entry]\nType=Application\nExec=viewer\nName=Caf\xC3 \xFFViewer\n";
    const auto entry = DesktopEntry::parse(text, "viewer.desktop", "");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "Caf\xEF\xBF\xBD \xEF\xBF\xBDViewer");

    // A key past the first 64 KiB is never read.
    std::string large = "[Desktop Entry]\nType=Application\nName=Big\n# " +
                        std::string(DesktopEntry::kMaxFileBytes, 'x') + "\nExec=viewer\n";
    EXPECT_FALSE(DesktopEntry::parse(large, "big.desktop", "").has_value());
}

}  // namespace
}  // namespace velto
