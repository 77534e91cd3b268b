#include "MacAmbervaleKit/ssh/AccountLoginShell.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"

namespace velto {
namespace {

bool isExecutableProgram(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct AccountEntry {
    std::string name;
    std::string shell;
};

std::optional<AccountEntry> lookUp(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return AccountEntry{found->pw_name ? found->pw_name : "", found->pw_shell ? found->pw_shell : ""};
}

// One line per account and cause, not one per command: a host whose entry is
// wrong would otherwise say it on every connection.
void logFallbackOnce(const std::string& account, const std::string& problem) {
    static std::mutex lock;
    static std::set<std::string> said;
    const std::string line = "login shell of " + LogLineText::clientText(account) + ": " + problem +
                             "; commands and shells run " + AccountLoginShell::kFallback;
    {
        std::lock_guard guard(lock);
        if (!said.insert(line).second) return;
    }
    logSSH(line);
}

}  // namespace

AccountLoginShell::Choice AccountLoginShell::fromEntry(const std::optional<std::string>& entry) {
    if (!entry) return {kFallback, "the account has no passwd entry"};
    if (entry->empty()) return {kFallback, "its passwd entry names no shell"};
    if (!isExecutableProgram(*entry)) {
        return {kFallback, "\"" + LogLineText::clientText(*entry) + "\" is not an executable program"};
    }
    return {*entry, {}};
}

std::string AccountLoginShell::program() {
    const uid_t uid = ::geteuid();
    const auto account = lookUp(uid);
    Choice choice = fromEntry(account ? std::optional(account->shell) : std::nullopt);
    if (!choice.problem.empty()) logFallbackOnce(account ? account->name : "uid " + std::to_string(uid), choice.problem);
    return choice.program;
}

std::string AccountLoginShell::name(const std::string& program) {
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace velto
