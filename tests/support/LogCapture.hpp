#pragma once

#include <string>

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

private:
    TempDir dir_;
};

}  // namespace velto::test
