#pragma once

#include <map>
#include <string>
#include <vector>

namespace velto {

// The C strings a shell's spawn is given (working directory, argument and
// environment vectors), each copied with strdup and freed when the object
// goes. A shell session keeps it for the whole life of its shell; a parked
// shell carries it in its record.
class SpawnArgKeepAlive {
public:
    SpawnArgKeepAlive() = default;
    ~SpawnArgKeepAlive();
    SpawnArgKeepAlive(const SpawnArgKeepAlive&) = delete;
    SpawnArgKeepAlive& operator=(const SpawnArgKeepAlive&) = delete;

    // Answers false when the copy failed (cwd then stays unset).
    bool setWorkingDirectory(const std::string& path);
    // One "<name>=<value>" per entry and the closing null entry; an entry
    // that cannot be copied is left out.
    void setEnvironment(const std::map<std::string, std::string>& environment);
    // Copies of the arguments and the closing null entry.
    void setArguments(const std::vector<std::string>& arguments);

    char* cwd = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;

private:
    static void release(std::vector<char*>& strings);
};

}  // namespace velto
