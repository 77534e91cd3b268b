// search_code through the agent's tool executor against the same search
// command run directly under `bash -lc` (and bare rg beside it), over a
// generated tree of 20,000 files, for a rare and a common query; median of 5
// runs each, printed with the ratio executor / `bash -lc` (goal <= 1.10).
// Then the peak memory of this process while a command run through the
// executor prints 1 GiB.
//
//   host_agent_search [corpus-folder or ""] [runs]
//
// Without a folder the tree is generated in a temporary folder and removed at
// the end; a given folder is filled only when it is empty.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentShell.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velto;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
const std::string kRareQuery = "zq_rare_marker_7731";
const std::string kCommonQuery = "return";

// 20,000 small source-like files; the rare marker is in one of them.
void generateCorpus(const fs::path& root) {
    std::string body;
    for (int line = 0; line < 60; ++line) {
        body += "    int value" + std::to_string(line) + " = compute(" + std::to_string(line * 7) + ");\n";
        if (line % 6 == 0) body += "    return value" + std::to_string(line) + ";\n";
    }
    for (int folder = 0; folder < kFolders; ++folder) {
        const fs::path dir = root / ("module" + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < kFilesPerFolder; ++file) {
            std::ofstream out(dir / ("file" + std::to_string(file) + ".c"), std::ios::binary);
            out << "int function" << file << "(void) {\n" << body;
            if (folder == 123 && file == 45) out << "    // " << kRareQuery << "\n";
            out << "}\n";
        }
    }
}

// Runs the program with its output read to the end, as the host reads a
// tool's output; answers the bytes read.
std::size_t runReadingOutput(const std::vector<std::string>& arguments, const fs::path& cwd) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output.size();
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Timings {
    double executor = 0;
    double bashLogin = 0;
    double bareRg = 0;
};

// The three ways, interleaved run by run so that a busy moment of the
// machine touches all of them alike.
Timings measure(const HostAgentToolExecutor& executor, const fs::path& corpus, const std::string& query, int runs) {
    const std::string command = HostAgentShell::searchCommand(query, ".", "");
    const std::string arguments = Json{{"query", query}}.dump();
    const HostAgentToolContext context{.workspaceRoot = corpus, .projectsRoot = corpus};
    std::vector<double> viaExecutor, viaBash, viaRg;
    for (int run = 0; run < runs; ++run) {
        viaExecutor.push_back(secondsOf([&] {
            if (executor.executeTool("search_code", arguments, context).isError) std::fputs("search failed\n", stderr);
        }));
        viaBash.push_back(secondsOf([&] { runReadingOutput({"/bin/bash", "-lc", command}, corpus); }));
        viaRg.push_back(secondsOf([&] {
            runReadingOutput({"rg", "-n", "-I", "-S", "--max-count", "40", "--max-filesize", "1M", "-e", query, "--",
                              "."},
                             corpus);
        }));
    }
    return {median(viaExecutor), median(viaBash), median(viaRg)};
}

std::string statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        const auto value = line.find_first_not_of(" \t", name.size() + 1);
        return value == std::string::npos ? "?" : line.substr(value);
    }
    return "?";
}

void printPeakWhilePrintingOneGiB(const HostAgentToolExecutor& executor, const fs::path& corpus) {
    // Resets the peak resident size, so what follows is this command's alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::string before = statusField("VmHWM");
    const std::string command = "head -c 1073741824 /dev/zero | tr '\\0' 'x'";
    HostAgentToolResult result;
    const double seconds = secondsOf([&] {
        result = executor.executeTool("run_terminal", Json{{"command", command}}.dump(),
                                      HostAgentToolContext{.workspaceRoot = corpus, .projectsRoot = corpus});
    });
    std::printf("1 GiB through run_terminal    %.2f s, %zu bytes kept%s\n", seconds, result.text.size(),
                result.isError ? " (error result)" : "");
    std::printf("host peak RSS                 before %s, while printing 1 GiB %s\n", before.c_str(),
                statusField("VmHWM").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fs::path corpus;
    bool made = false;
    if (argc > 1 && argv[1][0] != '\0') {
        corpus = argv[1];
        fs::create_directories(corpus);
    } else {
        std::string pattern = (fs::temp_directory_path() / "velto-search-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return 1;
        corpus = pattern;
        made = true;
    }
    if (fs::is_empty(corpus)) {
        std::printf("generating %d files in %s\n", kFolders * kFilesPerFolder, corpus.c_str());
        generateCorpus(corpus);
    }
    const HostAgentToolExecutor executor{HostAgentToolExecutor::Services{}};
    std::printf("%-8s %12s %12s %12s %10s\n", "query", "executor s", "bash -lc s", "bare rg s", "ratio");
    for (const auto& [label, query] : {std::pair{"rare", kRareQuery}, std::pair{"common", kCommonQuery}}) {
        const Timings t = measure(executor, corpus, query, runs);
        std::printf("%-8s %12.4f %12.4f %12.4f %10.2f\n", label, t.executor, t.bashLogin, t.bareRg,
                    t.executor / t.bashLogin);
    }
    std::printf("ratio = executor / bash -lc, median of %d; goal <= 1.10\n", runs);
    printPeakWhilePrintingOneGiB(executor, corpus);
    if (made) fs::remove_all(corpus);
    return 0;
}
