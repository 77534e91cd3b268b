#include "MacAmbervaleKit/ssh/AccountLoginShell.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "platform/TeammateSandbox.hpp"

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

// An entry longer than the buffer (a directory service's long names or
// fields) is read again with a larger one, up to a bound no real entry nears.
constexpr std::size_t kFirstEntryBuffer = 16384;
constexpr std::size_t kLargestEntryBuffer = 16 * 1024 * 1024;

std::optional<AccountEntry> lookUp(uid_t uid) {
    for (std::size_t size = kFirstEntryBuffer; size <= kLargestEntryBuffer; size *= 4) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) continue;
        if (error != 0 || found == nullptr) return std::nullopt;
        return AccountEntry{found->pw_name ? found->pw_name : "", found->pw_shell ? found->pw_shell : ""};
    }
    return std::nullopt;
}

// One line per cause, not one per command: a host whose entry is wrong would
// otherwise say it on every connection.
void logShellChoiceOnce(const std::string& line) {
    static std::mutex lock;
    static std::set<std::string> said;
    {
        std::lock_guard guard(lock);
        if (!said.insert(line).second) return;
    }
    logSSH(line);
}

void logFallbackOnce(const std::string& account, const std::string& problem) {
    logShellChoiceOnce("login shell of " + LogLineText::clientText(account) + ": " + problem +
                       "; commands and shells run " + AccountLoginShell::kFallback);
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

std::string AccountLoginShell::loginName(const std::string& program) { return "-" + name(program); }

std::string AccountLoginShell::inSandbox(const std::string& program) {
    if (TeammateSandbox::showsSystemProgram(program)) return program;
    logShellChoiceOnce("login shell " + LogLineText::clientText(program) +
                       " lies outside what a teammate's sandbox shows; teammates' commands and shells run " +
                       kFallback);
    return kFallback;
}

}  // namespace velto
