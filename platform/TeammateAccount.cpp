#include "platform/TeammateAccount.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "platform/UniqueFd.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

constexpr const char* kAccountDomain = "TeammateAccount";
constexpr const char* kAdministratorPath = "/usr/sbin:/sbin:/usr/bin:/bin";

std::string firstLineOf(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string("no message") : line;
}

// Two host processes started at once (parallel tests) would both find the
// account missing. /etc/passwd is root's and only read here, and useradd
// locks it its own way, so an advisory flock on it orders our processes
// without touching anyone else's.
UniqueFd lockAccountsFile() {
    UniqueFd file(::open("/etc/passwd", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file && ::flock(file.get(), LOCK_EX) != 0) file.reset();
    return file;
}

void runUseradd(const std::string& name) {
    const auto useradd = ProcessRunner::findExecutable("useradd", kAdministratorPath);
    if (!useradd) throw Error(kAccountDomain, 2, "cannot make the account " + name + ": useradd is not installed");
    const std::vector<std::string> argv{useradd->string(), "--system",  "--no-create-home",
                                        "--home-dir",      "/nonexistent", "--shell",
                                        "/usr/sbin/nologin", "--user-group", "--comment",
                                        "Velto teammates' processes", name};
    const ProcessRequest request{
        .argv = argv,
        .environment = std::map<std::string, std::string>{{"PATH", kAdministratorPath}, {"LC_ALL", "C"}},
        .timeout = std::chrono::seconds(60),
        .keptBytesPerStream = 4096};
    const auto result = ProcessRunner::shared().run(request);
    if (!result.succeeded()) {
        const std::string why =
            result.timedOut ? ProcessRunner::timeLimitMessage(request) : firstLineOf(result.standardError);
        throw Error(kAccountDomain, 3, "cannot make the account " + name + ": " + why);
    }
}

}  // namespace

std::optional<TeammateAccount> TeammateAccount::lookUp(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (!found) return std::nullopt;
    return TeammateAccount{.name = name, .uid = found->pw_uid, .gid = found->pw_gid};
}

TeammateAccount TeammateAccount::ensure(const std::string& name) {
    auto account = lookUp(name);
    if (!account) {
        const UniqueFd lock = lockAccountsFile();
        account = lookUp(name);
        if (!account) {
            runUseradd(name);
            account = lookUp(name);
            if (!account) throw Error(kAccountDomain, 4, "cannot make the account " + name + ": useradd made none");
            account->madeNow = true;
        }
    }
    if (account->uid == 0 || account->gid == 0) {
        throw Error(kAccountDomain, 5, "the account " + name + " has root's user or group id");
    }
    return *account;
}

std::optional<TeammateAccount> TeammateAccount::forThisHost() {
    if (::geteuid() != 0) return std::nullopt;
    static std::mutex lock;
    static std::optional<TeammateAccount> known;
    std::lock_guard guard(lock);
    if (!known) known = ensure(kName);
    return known;
}

}  // namespace velto
