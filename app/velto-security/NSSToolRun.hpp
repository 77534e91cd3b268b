#pragma once

#include <string>
#include <vector>

namespace velto::security {

// What an NSS tool left behind: its exit status and what it wrote.
struct NSSToolResult {
    int status = 1;
    std::string standardOutput;
    std::string standardError;
};

// Runs certutil or pk12util with the given passwords readable on
// descriptors 3, 4, ... of the child ("-f /dev/fd/3"): each one goes into a
// pipe of its own, so no password is ever on a command line or in a file.
// The tool is found on PATH; the child reads /dev/null and inherits no
// other descriptor.
NSSToolResult runNSSTool(const std::vector<std::string>& argv, const std::vector<std::string>& passwords);

// "/dev/fd/<3 + index>": where the child finds the password of that index.
std::string passwordFile(std::size_t index);

}  // namespace velto::security
