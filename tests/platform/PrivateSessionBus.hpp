#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/SocketFolder.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

namespace velto::test {

// A D-Bus session bus of the test's own (dbus-daemon on a socket in a
// folder of its own), so tests never touch the user's bus. Services can be
// registered for activation: the bus starts one when it is first called,
// which spares the test from waiting for it to come up.
class PrivateSessionBus {
public:
    // activatable: well-known name -> shell command that runs the service.
    explicit PrivateSessionBus(const std::map<std::string, std::string>& activatable = {}) {
        const std::filesystem::path config = dir_ / "bus.conf";
        std::filesystem::create_directory(dir_ / "services");
        std::string services;
        for (const auto& [name, command] : activatable) {
            writeFile(dir_ / "services" / (name + ".service"),
                      "[D-BUS Service]\nName=" + name + "\nExec=/bin/sh -c '" + command + "'\n");
        }
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type>\n"
                  "<listen>unix:path=" + (dir_ / "bus").string() + "</listen>\n"
                  "<auth>EXTERNAL</auth>\n"
                  "<servicedir>" + (dir_ / "services").string() + "</servicedir>\n"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
                  "</busconfig>\n");
        start(config);
    }

    ~PrivateSessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool started() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    void start(const std::filesystem::path& config) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const std::string log = (dir_ / "bus.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string configArg = "--config-file=" + config.string();
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), configArg.data(),
                                   const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                                   const_cast<char*>("--print-address=3"), nullptr};
        int spawned = ::posix_spawn(&pid_, "/usr/bin/dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        std::string line;
        char c;
        pollfd readable{fds[0], POLLIN, 0};
        while (::poll(&readable, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        address_ = line;
    }

    // The bus's socket lies here: a short folder under /tmp, so its path fits
    // a socket address however deep TMPDIR lies.
    SocketFolder dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace velto::test
