#include "MacAmbervaleKit/ssh/sftp/SFTPLongName.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace velto {
namespace {

// ls's "recent": modified within the last half year, and not in the future.
constexpr std::time_t kRecentSeconds = 365 * 24 * 60 * 60 / 2;
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char typeLetter(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return 'd';
        case S_IFREG:
            return '-';
        case S_IFLNK:
            return 'l';
        case S_IFCHR:
            return 'c';
        case S_IFBLK:
            return 'b';
        case S_IFIFO:
            return 'p';
        case S_IFSOCK:
            return 's';
        default:
            return '?';
    }
}

// The execute letter of one class, which also shows its special bit: the
// special letter when the bit is set with execute, its capital without.
char executeLetter(bool execute, bool special, char specialLetter) {
    if (!special) return execute ? 'x' : '-';
    return execute ? specialLetter : static_cast<char>(specialLetter - 'a' + 'A');
}

std::string paddedRight(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string paddedLeft(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// getpw*_r and getgr*_r ask for a buffer large enough for the entry's texts;
// the system's hint is a start, grown while the call says ERANGE.
template <class Entry, class Lookup>
bool lookUpEntry(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        Entry* found = nullptr;
        int failure = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (failure == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        return failure == 0 && found != nullptr;
    }
    return false;
}

}  // namespace

SFTPLongName::SFTPLongName(std::time_t now) : now_(now) {}

std::string SFTPLongName::operator()(const std::string& name, const struct stat& info) {
    return format(name, info, ownerName(info.st_uid), groupName(info.st_gid), now_);
}

const std::string& SFTPLongName::ownerName(uid_t uid) {
    auto found = owners_.find(uid);
    if (found != owners_.end()) return found->second;
    passwd entry {};
    std::vector<char> buffer;
    bool named = lookUpEntry<passwd>(
        [uid](passwd* into, char* text, std::size_t size, passwd** result) {
            return ::getpwuid_r(uid, into, text, size, result);
        },
        entry, buffer);
    return owners_.emplace(uid, named && entry.pw_name ? entry.pw_name : std::to_string(uid)).first->second;
}

const std::string& SFTPLongName::groupName(gid_t gid) {
    auto found = groups_.find(gid);
    if (found != groups_.end()) return found->second;
    group entry {};
    std::vector<char> buffer;
    bool named = lookUpEntry<group>(
        [gid](group* into, char* text, std::size_t size, group** result) {
            return ::getgrgid_r(gid, into, text, size, result);
        },
        entry, buffer);
    return groups_.emplace(gid, named && entry.gr_name ? entry.gr_name : std::to_string(gid)).first->second;
}

std::string SFTPLongName::format(const std::string& name, const struct stat& info, const std::string& owner,
                                 const std::string& group, std::time_t now) {
    // The mode is followed by a blank where ls shows an ACL mark, then the
    // link count right-aligned in three; owner and group at least eight wide.
    std::string line = modeLetters(info.st_mode) + "  " + paddedLeft(std::to_string(info.st_nlink), 3) + " ";
    line += paddedRight(owner, 8) + " " + paddedRight(group, 8) + " ";
    line += paddedLeft(std::to_string(static_cast<unsigned long long>(std::max<off_t>(info.st_size, 0))), 8);
    return line + " " + dateText(info.st_mtime, now) + " " + name;
}

std::string SFTPLongName::modeLetters(mode_t mode) {
    std::string letters(10, '-');
    letters[0] = typeLetter(mode);
    letters[1] = (mode & S_IRUSR) ? 'r' : '-';
    letters[2] = (mode & S_IWUSR) ? 'w' : '-';
    letters[3] = executeLetter(mode & S_IXUSR, mode & S_ISUID, 's');
    letters[4] = (mode & S_IRGRP) ? 'r' : '-';
    letters[5] = (mode & S_IWGRP) ? 'w' : '-';
    letters[6] = executeLetter(mode & S_IXGRP, mode & S_ISGID, 's');
    letters[7] = (mode & S_IROTH) ? 'r' : '-';
    letters[8] = (mode & S_IWOTH) ? 'w' : '-';
    letters[9] = executeLetter(mode & S_IXOTH, mode & S_ISVTX, 't');
    return letters;
}

std::string SFTPLongName::dateText(std::time_t modified, std::time_t now) {
    std::tm local {};
    if (::localtime_r(&modified, &local) == nullptr) return "";
    const bool recent = modified <= now && now - kRecentSeconds < modified;
    char text[32];
    if (recent) {
        std::snprintf(text, sizeof text, "%s %2d %02d:%02d", kMonthNames[local.tm_mon], local.tm_mday, local.tm_hour,
                      local.tm_min);
    } else {
        std::snprintf(text, sizeof text, "%s %2d  %d", kMonthNames[local.tm_mon], local.tm_mday,
                      local.tm_year + 1900);
    }
    return text;
}

}  // namespace velto
