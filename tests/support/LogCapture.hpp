#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {

// Points the host log at a folder of its own for one test and reads it back
// once every line queued before the read is in the file.
class LogCapture {
public:
    LogCapture() { AmbervaleFileLogger::setLogsFolderForTesting(dir_.path()); }

    std::string text() {
        AmbervaleFileLogger::logLineSync("capture mark", "test");
        return readFile(AmbervaleFileLogger::logFileURL());
    }

    bool contains(const std::string& fragment) { return text().find(fragment) != std::string::npos; }

    // Whether the line comes, for what a worker logs when it is done: the
    // log is the only sign such work leaves. Gives up after `patience`.
    bool waitFor(const std::string& fragment, std::chrono::seconds patience = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (contains(fragment)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    TempDir dir_;
};

}  // namespace velto::test
