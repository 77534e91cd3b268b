#include "MacAmbervaleKit/ssh/exec/SpawnArgKeepAlive.hpp"

#include <cstdlib>
#include <cstring>

namespace velto {

SpawnArgKeepAlive::~SpawnArgKeepAlive() {
    std::free(cwd);
    release(argv);
    release(envp);
}

void SpawnArgKeepAlive::release(std::vector<char*>& strings) {
    for (char* text : strings) std::free(text);
    strings.clear();
}

bool SpawnArgKeepAlive::setWorkingDirectory(const std::string& path) {
    std::free(cwd);
    cwd = ::strdup(path.c_str());
    return cwd != nullptr;
}

void SpawnArgKeepAlive::setEnvironment(const std::map<std::string, std::string>& environment) {
    release(envp);
    for (const auto& [name, value] : environment) {
        if (char* entry = ::strdup((name + "=" + value).c_str())) envp.push_back(entry);
    }
    envp.push_back(nullptr);
}

void SpawnArgKeepAlive::setArguments(const std::vector<std::string>& arguments) {
    release(argv);
    for (const auto& argument : arguments) {
        if (char* copy = ::strdup(argument.c_str())) argv.push_back(copy);
    }
    argv.push_back(nullptr);
}

}  // namespace velto
