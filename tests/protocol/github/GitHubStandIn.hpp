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

// The GitHub and web server stand-in (tests/e2e/lib/github_standin.py) as a
// child process, driven through one JSON command line and answer at a time.
// Ready once its first line (ports and CA) has been read; stopped by closing
// its input.
class GitHubStandIn {
public:
    GitHubStandIn() {
        std::string pattern = (std::filesystem::temp_directory_path() / "github-standin-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        folder_ = pattern;
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/e2e/lib/github_standin.py";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execl("/usr/bin/python3", "python3", script.c_str(), folder_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        input_ = fdopen(toChild[1], "w");
        output_ = fdopen(fromChild[0], "r");
        ports_ = parseJSON(readLine());
    }

    ~GitHubStandIn() {
        if (input_) std::fclose(input_);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (output_) std::fclose(output_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    GitHubStandIn(const GitHubStandIn&) = delete;
    GitHubStandIn& operator=(const GitHubStandIn&) = delete;

    std::string caFile() const { return ports_.at("ca").get<std::string>(); }
    // "tls" (trusted through caFile), "untrusted" or "plain".
    std::string origin(const char* listener = "tls") const {
        return std::string(listener == std::string("plain") ? "http" : "https") + "://127.0.0.1:" +
               std::to_string(ports_.at(listener).get<int>());
    }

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
        if (line.empty()) throw std::runtime_error("the GitHub stand-in ended");
        return line;
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    FILE* input_ = nullptr;
    FILE* output_ = nullptr;
    Json ports_;
};

}  // namespace velto::test
