// Stands in for the host's start in a control group of the test's own: it
// waits for "go" on stdin (the test has put it in the group by then), takes
// the host's start step with the controllers named in argv[1], then starts a
// child as the host starts a relay, which places itself in a teammate's
// group with no limits, leaves it, and says where it was each time. It ends
// when stdin closes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/HostCgroupLeaf.hpp"
#include "platform/SandboxCgroup.hpp"

namespace {

constexpr const char* kTeammate = "leaf-test";

void say(const std::string& key, const std::string& value) { std::cout << key << " " << value << std::endl; }

int relayChild(const std::string& locks) {
    using velto::SandboxCgroup::folderOf;
    say("teammates", velto::SandboxCgroup::teammatesParent());
    const auto placement = velto::SandboxCgroup::place(kTeammate, {}, locks);
    say("placed", placement.group);
    say("refusal", placement.refusal);
    say("in", folderOf());
    velto::SandboxCgroup::leave(placement);
    say("left-to", folderOf());
    struct stat info{};
    say("group-kept", placement.group.empty() || ::stat(placement.group.c_str(), &info) != 0 ? "no" : "yes");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> controllers;
    std::istringstream list(argc > 1 ? argv[1] : "");
    for (std::string each; std::getline(list, each, ',');) controllers.push_back(each);
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 2;
    const auto outcome = velto::HostCgroupLeaf::enter(controllers);
    say("group", outcome.group);
    say("reason", outcome.reason);
    say("own", velto::SandboxCgroup::folderOf());
    std::cout.flush();
    // The teammate's group lock lies in a folder of this process's alone, as
    // the host's does.
    char locks[] = "/tmp/velto-leaf-locks.XXXXXX";
    if (!::mkdtemp(locks)) return 4;
    const pid_t child = ::fork();
    if (child == 0) {
        const int status = relayChild(locks);
        std::cout.flush();
        ::_exit(status);
    }
    int status = 0;
    const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
    std::error_code ignored;
    std::filesystem::remove_all(locks, ignored);
    if (!reaped) return 3;
    say("done", std::to_string(status));
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
