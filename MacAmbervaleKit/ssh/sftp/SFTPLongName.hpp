#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>

namespace velto {

// The line a client shows for "ls -l", in the form OpenSSH's server writes
// and its client prints as it is: type and permission letters, link count,
// owner and group names (numbers when the account has no name), size,
// modification date and name. The date is "Mon dd hh:mm" for the last six
// months and "Mon dd  yyyy" for anything older or in the future, in local
// time with English month names whatever the locale.
//
// One object serves one listing: owner and group names are looked up once
// per id, and every entry is dated against the same moment.
class SFTPLongName {
public:
    explicit SFTPLongName(std::time_t now);

    std::string operator()(const std::string& name, const struct stat& info);

    static std::string format(const std::string& name, const struct stat& info, const std::string& owner,
                              const std::string& group, std::time_t now);
    // "drwxr-xr-x", "-rwsr-x--T", "lrwxrwxrwx"…: ten letters.
    static std::string modeLetters(mode_t mode);
    static std::string dateText(std::time_t modified, std::time_t now);

private:
    const std::string& ownerName(uid_t uid);
    const std::string& groupName(gid_t gid);

    std::time_t now_;
    std::map<uid_t, std::string> owners_;
    std::map<gid_t, std::string> groups_;
};

}  // namespace velto
