#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velto::security {

// What an NSS tool left behind: its exit status and what it wrote.
struct NSSToolResult {
    int status = 1;
    std::string standardOutput;
    std::string standardError;
    // The tool outran its time limit and its process group was killed;
    // status and streams are what it left.
    bool timedOut = false;
};

// How long one tool run may take at most: a keychain folder is the
// teammate's, and a FIFO planted there in place of a database file would
// hold certutil for ever. Well inside the signing store's own limit on this
// program, so that the store hears which tool hung.
inline constexpr std::chrono::seconds kNSSToolTimeLimit{15};

// Runs certutil or pk12util with the given passwords readable on
// descriptors 3, 4, ... of the child ("-f /dev/fd/3"): each one goes into a
// pipe of its own, so no password is ever on a command line or in a file.
// The tool is found on PATH; the child reads /dev/null and inherits no
// other descriptor. It leads a process group of its own, which is killed
// once `limit` has passed, and it is killed too when this process ends
// first (however it ends), so no run outlives the program that started it.
NSSToolResult runNSSTool(const std::vector<std::string>& argv, const std::vector<std::string>& passwords,
                         std::chrono::seconds limit = kNSSToolTimeLimit);

// "<program> did not finish within <N> s and was ended": what a run that
// outran its limit says.
std::string timeLimitMessage(const std::string& program, std::chrono::seconds limit);

// "/dev/fd/<3 + index>": where the child finds the password of that index.
std::string passwordFile(std::size_t index);

}  // namespace velto::security
