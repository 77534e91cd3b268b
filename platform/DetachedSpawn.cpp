#include "platform/DetachedSpawn.hpp"

#include <fcntl.h>

#include <cstring>

#include "platform/ChildLaunch.hpp"

extern char** environ;

namespace velto {

std::optional<pid_t> DetachedSpawn::spawn(const Request& request, std::string& problem) {
    if (request.arguments.empty()) {
        problem = "no arguments, not even the program's name";
        return std::nullopt;
    }
    std::vector<std::string> copies = request.arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ChildLaunch launch;
    launch.allSignalsDefault().group(ChildLaunch::Group::session);
    if (request.streams == Streams::nullDevice) {
        for (int fd = 0; fd <= 2; ++fd) launch.nullStream(fd, fd == 0 ? O_RDONLY : O_WRONLY);
    }
    pid_t child = 0;
    const auto lookup =
        request.lookup == Lookup::searchPATH ? ChildLaunch::Lookup::searchPATH : ChildLaunch::Lookup::exactPath;
    const int failed = launch.start(child, request.program.c_str(), argv.data(), environ, lookup);
    if (failed != 0) {
        problem = "cannot run " + request.program + ": " + std::strerror(failed);
        return std::nullopt;
    }
    return child;
}

}  // namespace velto
