#include "platform/DetachedLaunch.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "platform/ChildLaunch.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Error.hpp"

extern char** environ;

namespace velto {
namespace {

[[noreturn]] void failStart(const std::string& program, const std::string& reason) {
    throw Error("DesktopSession", 1, "Cannot start " + program + ": " + reason);
}

}  // namespace

LaunchedProcess DetachedLaunch::start(const std::vector<std::string>& argv, const std::string& workingDirectory) {
    if (argv.empty() || argv.front().empty()) failStart("", "no program");
    const std::string& name = argv.front();
    std::string program = name;
    if (name.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        const auto found = ProcessRunner::findExecutable(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
        if (!found) failStart(name, "not found on PATH");
        program = found->string();
    }
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    ChildLaunch launch;
    launch.group(ChildLaunch::Group::session).allSignalsDefault();
    for (int fd = 0; fd <= 2; ++fd) launch.nullStream(fd, O_RDWR);
    if (!workingDirectory.empty()) launch.directoryIfPresent(workingDirectory);
    pid_t pid = -1;
    UniqueFd pidfd;
    if (const int failed = launch.startDetached(pid, pidfd, program.c_str(), pointers.data(), environ)) {
        failStart(name, std::strerror(failed));
    }
    return LaunchedProcess(std::move(pidfd));
}

}  // namespace velto
