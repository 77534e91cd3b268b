#include "MacAmbervaleKit/ssh/sftp/SFTPLongName.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velto {
namespace {

// Dates are written in local time: each test that reads them pins the zone.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* zone) {
        if (const char* old = ::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

struct stat statWith(mode_t mode, nlink_t links, off_t size, time_t modified) {
    struct stat info {};
    info.st_mode = mode;
    info.st_nlink = links;
    info.st_size = size;
    info.st_mtime = modified;
    info.st_uid = ::getuid();
    info.st_gid = ::getgid();
    return info;
}

TEST(SFTPLongName, ModeLettersShowTypePermissionsAndSpecialBits) {
    struct Case {
        mode_t mode;
        const char* letters;
    };
    const std::vector<Case> cases = {
        {S_IFREG | 0644, "-rw-r--r--"}, {S_IFREG | 0755, "-rwxr-xr-x"}, {S_IFREG | 0600, "-rw-------"},
        {S_IFDIR | 0755, "drwxr-xr-x"}, {S_IFLNK | 0777, "lrwxrwxrwx"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01770, "drwxrwx--T"}, {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 04644, "-rwSr--r--"},
        {S_IFREG | 02755, "-rwxr-sr-x"}, {S_IFREG | 02745, "-rwxr-Sr-x"}, {S_IFIFO | 0600, "prw-------"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {S_IFCHR | 0666, "crw-rw-rw-"}, {S_IFBLK | 0660, "brw-rw----"},
        {0644, "?rw-r--r--"},
    };
    for (const auto& c : cases) EXPECT_EQ(SFTPLongName::modeLetters(c.mode), c.letters) << std::oct << c.mode;
}

// As ls: hour and minute for the last half year, the year for anything older
// or from the future.
TEST(SFTPLongName, RecentDatesShowTheTimeAndOthersTheYear) {
    FixedTimeZone zone("UTC0");
    const time_t now = 1781000000;  // 2026-06-09 10:13:20 UTC
    struct Case {
        time_t modified;
        const char* text;
    };
    const std::vector<Case> cases = {
        {now, "Jun  9 10:13"},
        {now - 3600, "Jun  9 09:13"},
        {now - 150 * 86400, "Jan 10 10:13"},
        {now - 200 * 86400, "Nov 21  2025"},
        {now + 120, "Jun  9  2026"},
        {0, "Jan  1  1970"},
        {1262304000 + 86400 * 30, "Jan 31  2010"},
    };
    for (const auto& c : cases) EXPECT_EQ(SFTPLongName::dateText(c.modified, now), c.text) << c.modified;
}

TEST(SFTPLongName, TheLineHasTheColumnsOfOpenSSHsServer) {
    FixedTimeZone zone("UTC0");
    const time_t now = 1781000000;
    EXPECT_EQ(SFTPLongName::format("notes.txt", statWith(S_IFREG | 0644, 1, 1234, now - 60), "ann", "staff", now),
              "-rw-r--r--    1 ann      staff        1234 Jun  9 10:12 notes.txt");
    EXPECT_EQ(SFTPLongName::format("src", statWith(S_IFDIR | 0755, 12, 4096, 0), "a-long-owner", "g", now),
              "drwxr-xr-x   12 a-long-owner g            4096 Jan  1  1970 src");
    EXPECT_EQ(SFTPLongName::format("big", statWith(S_IFREG | 0600, 1, 123456789012, now), "o", "g", now),
              "-rw-------    1 o        g        123456789012 Jun  9 10:13 big");
}

TEST(SFTPLongName, OwnerAndGroupAreTheAccountsNamesOrTheirNumbers) {
    const time_t now = std::time(nullptr);
    struct stat info = statWith(S_IFREG | 0644, 1, 1, now);
    const passwd* owner = ::getpwuid(info.st_uid);
    const group* group = ::getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(group, nullptr);
    SFTPLongName longName(now);
    std::string line = longName("f", info);
    EXPECT_EQ(line, SFTPLongName::format("f", info, owner->pw_name, group->gr_name, now));
    // Ids no account has are shown as numbers.
    info.st_uid = 2999999;
    info.st_gid = 2999998;
    EXPECT_EQ(longName("f", info), SFTPLongName::format("f", info, "2999999", "2999998", now));
}

}  // namespace
}  // namespace velto
