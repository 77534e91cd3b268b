#include "platform/DetachedSpawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace velto {
namespace {

class SpawnSettings {
public:
    explicit SpawnSettings(DetachedSpawn::Streams streams) {
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_init(&actions);
        if (streams == DetachedSpawn::Streams::nullDevice) {
            for (int fd = 0; fd <= 2; ++fd) {
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            }
        }
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
};

}  // namespace

std::optional<pid_t> DetachedSpawn::spawn(const Request& request, std::string& problem) {
    if (request.arguments.empty()) {
        problem = "no arguments, not even the program's name";
        return std::nullopt;
    }
    std::vector<std::string> copies = request.arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    SpawnSettings settings(request.streams);
    pid_t child = 0;
    const auto start = request.lookup == Lookup::searchPATH ? ::posix_spawnp : ::posix_spawn;
    const int failed =
        start(&child, request.program.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
    if (failed != 0) {
        problem = "cannot run " + request.program + ": " + std::strerror(failed);
        return std::nullopt;
    }
    return child;
}

}  // namespace velto
