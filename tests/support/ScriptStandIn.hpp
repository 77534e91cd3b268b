#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto::test {

// A python stand-in server from tests/e2e/lib run as a child process and
// driven through one JSON command line and answer at a time. Ready once its
// first line (its ports and CA file) has been read; stopped by closing its
// input. Header-only and standing on nothing else of the test support
// library, so benchmarks can use it too.
class ScriptStandIn {
public:
    // `script` is the file name under tests/e2e/lib; the child gets a fresh
    // scratch folder as its one argument.
    explicit ScriptStandIn(const std::string& script) : name_(script) {
        std::string pattern = (std::filesystem::temp_directory_path() / "standin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        folder_ = pattern;
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string path = std::string(VELTO_SOURCE_DIR) + "/tests/e2e/lib/" + script;
        const std::string folder = folder_.string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execl("/usr/bin/python3", "python3", path.c_str(), folder.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        input_ = fdopen(toChild[1], "w");
        output_ = fdopen(fromChild[0], "r");
        ports_ = parseJSON(readLine());
    }

    ~ScriptStandIn() {
        if (input_) std::fclose(input_);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (output_) std::fclose(output_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    ScriptStandIn(const ScriptStandIn&) = delete;
    ScriptStandIn& operator=(const ScriptStandIn&) = delete;

    int port(const char* name) const { return ports_.at(name).get<int>(); }
    std::string caFile() const { return ports_.at("ca").get<std::string>(); }
    // "tls" (trusted through caFile), "plain", or another listener it names.
    std::string url(const char* listener = "tls") const {
        return std::string(listener == std::string("plain") ? "http" : "https") + "://127.0.0.1:" +
               std::to_string(port(listener));
    }

    // One command and its answer.
    Json command(const Json& request) {
        const std::string line = request.dump() + "\n";
        std::fputs(line.c_str(), input_);
        std::fflush(input_);
        return parseJSON(readLine());
    }

    void script(const std::string& route, const Json& replies) {
        command({{"op", "script"}, {"route", route}, {"replies", replies}});
    }
    Json requests() { return command({{"op", "log"}})["requests"]; }

private:
    std::string readLine() {
        std::string line;
        for (int c; (c = std::fgetc(output_)) != EOF && c != '\n';) line += static_cast<char>(c);
        if (line.empty()) throw std::runtime_error("the stand-in " + name_ + " ended");
        return line;
    }

    std::string name_;
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
    Json ports_;
};

}  // namespace velto::test
