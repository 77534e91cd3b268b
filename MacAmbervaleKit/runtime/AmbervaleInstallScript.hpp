#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace velto {

// The script that swaps the installed bundle for a staged one after the
// host has quit. Its text is fixed: every value (paths, version, build,
// the host's arguments) reaches it as a positional parameter, so nothing a
// release or a path holds is ever read as shell code. It unpacks nothing:
// it copies the staged tree the host checked, and keeps the copy only when
// its digest is the one the host took after its checks.
namespace AmbervaleInstallScript {

struct Parameters {
    pid_t pid = 0;
    // The host's start time in clock ticks (field 22 of /proc/<pid>/stat),
    // so that a new process with a recycled pid is not waited for.
    std::string startTime;
    std::filesystem::path installed;
    std::filesystem::path staged;
    std::filesystem::path backup;
    std::filesystem::path log;
    std::string version;
    std::string build;
    std::filesystem::path payloadDir;
    std::filesystem::path zipPath;
    // The staged bundle's tree digest as the host took it after its checks.
    std::string treeDigest;
    // Passed to the new executable (argv[0] excluded).
    std::vector<std::string> arguments;
};

std::string text();

// The script's positional parameters, in its order.
std::vector<std::string> positional(const Parameters& parameters);

// Runs /bin/bash with the script and the parameters in a session of its
// own, with /dev/null as its standard streams, no descriptor of ours and
// "/" as its folder, so it outlives the host. Throws Error when it cannot
// be started.
void start(const std::filesystem::path& script, const Parameters& parameters);

// Field 22 of /proc/<pid>/stat; "" when it cannot be read.
std::string processStartTime(pid_t pid);

}  // namespace AmbervaleInstallScript
}  // namespace velto
