#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "protocol/wire/JSONText.hpp"

extern char** environ;

namespace velto::test {

// The stand-in model service (tests/e2e/lib/model_standin.py) as a child
// process, driven by its command lines on standard input and output. Ready
// once its first line (the port) has been read; stopped by closing its
// input. Stands on nothing but the protocol library, so the HTTP client's
// own tests and the benchmarks can use it too.
class ModelStandIn {
public:
    ModelStandIn() {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string python = "/usr/bin/python3";
        std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/e2e/lib/model_standin.py";
        char* argv[] = {python.data(), script.data(), nullptr};
        const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_ = ::fdopen(toChild[1], "w");
        output_ = ::fdopen(fromChild[0], "r");
        if (failed != 0) throw std::runtime_error("the model stand-in did not start");
        port_ = parseJSON(readLine()).at("port").get<int>();
    }

    ~ModelStandIn() {
        if (input_) std::fclose(input_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        if (output_) std::fclose(output_);
    }

    ModelStandIn(const ModelStandIn&) = delete;
    ModelStandIn& operator=(const ModelStandIn&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    Json command(const Json& request) {
        const std::string line = request.dump() + "\n";
        std::fputs(line.c_str(), input_);
        std::fflush(input_);
        return parseJSON(readLine());
    }

    void script(const Json& replies) { command({{"op", "script"}, {"replies", replies}}); }
    Json requests() { return command({{"op", "log"}})["requests"]; }
    // False when it did not happen within the stand-in's two-minute limit.
    bool waitRequests(int count) { return command({{"op", "wait_requests"}, {"count", count}}).value("ok", false); }
    bool waitClosed(int index) { return command({{"op", "wait_closed"}, {"index", index}}).value("ok", false); }
    void release(int count = 1) { command({{"op", "release"}, {"count", count}}); }

private:
    std::string readLine() {
        std::string line;
        for (int c; (c = std::fgetc(output_)) != EOF && c != '\n';) line += static_cast<char>(c);
        if (line.empty()) throw std::runtime_error("the model stand-in ended");
        return line;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
};

}  // namespace velto::test
