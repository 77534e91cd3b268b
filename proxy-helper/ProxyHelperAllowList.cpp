#include "proxy-helper/ProxyHelperAllowList.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/AtomicFile.hpp"

namespace velto {

ProxyHelperAllowList::ProxyHelperAllowList(std::filesystem::path path, uid_t owner)
    : path_(std::move(path)), owner_(owner) {}

bool ProxyHelperAllowList::trusted(const std::filesystem::path& path) const {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    return st.st_uid == owner_ && !(st.st_mode & (S_IWGRP | S_IWOTH)) && !S_ISLNK(st.st_mode);
}

std::set<uid_t> ProxyHelperAllowList::parse(const std::string& text) {
    std::set<uid_t> uids;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string keyword, number, extra;
        if (!(words >> keyword >> number) || keyword != "allow-uid" || (words >> extra)) continue;
        if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long long value = std::stoull(number);
        if (value < std::numeric_limits<uid_t>::max()) uids.insert(static_cast<uid_t>(value));
    }
    return uids;
}

std::set<uid_t> ProxyHelperAllowList::uids() const {
    if (!trusted(path_.parent_path()) || !trusted(path_)) return {};
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

void ProxyHelperAllowList::add(uid_t uid) const {
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    chmod(path_.parent_path().c_str(), 0755);
    if (!trusted(path_.parent_path()))
        throw std::runtime_error(path_.parent_path().string() + " is not a folder only root can write");
    auto uids = std::filesystem::exists(path_) && trusted(path_) ? this->uids() : std::set<uid_t>{};
    uids.insert(uid);
    std::string text = "# Accounts approved to call the system proxy helper.\n";
    for (uid_t each : uids) text += "allow-uid " + std::to_string(each) + "\n";
    AtomicFile::write(path_, text, 0644);
}

}  // namespace velto
