#include "app/ui/SelfRelaunch.hpp"

#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace velto::SelfRelaunch {
namespace {

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawnattr_init(&attributes);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        // The host ignores SIGPIPE; an ignored signal would stay ignored across exec.
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_init(&actions);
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

std::optional<pid_t> spawn(const std::string& executable, const std::vector<std::string>& arguments,
                           std::string& problem) {
    if (arguments.empty()) {
        problem = "no arguments, not even the program's name";
        return std::nullopt;
    }
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    SpawnSettings settings;
    pid_t child = 0;
    const int failed =
        ::posix_spawn(&child, executable.c_str(), &settings.actions, &settings.attributes, argv.data(), environ);
    if (failed != 0) {
        problem = "cannot run " + executable + ": " + std::strerror(failed);
        return std::nullopt;
    }
    return child;
}

}  // namespace velto::SelfRelaunch
