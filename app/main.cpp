#include <cstdio>
#include <cstring>
#include <iostream>

#include "protocol/wire/AmbervaleBonjour.hpp"
#include "protocol/wire/AmbervaleHostInfo.hpp"
#include "protocol/wire/JSONText.hpp"

int main(int argc, char** argv) {
    using namespace velto;
    const auto info = AmbervaleHostInfo::current(AmbervaleBonjour::defaultInputPort);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "VeltoMacAmbervale " << info.marketingVersion << " (" << info.build << ")\n";
            return 0;
        }
    }
    std::cout << "VeltoMacAmbervale " << info.marketingVersion << " (" << info.build << ")\n"
              << writeStoredJSON(info.toJSON()) << "\n";
    return 0;
}
