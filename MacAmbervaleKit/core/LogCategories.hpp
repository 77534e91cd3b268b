#pragma once

#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"

namespace velto {

// The log categories that several files of the host write under, each named
// once, so that a service's lines stay under one category whichever file
// writes them.
inline void logAgent(const std::string& message) { AmbervaleFileLogger::logLine(message, "agent"); }
inline void logAuth(const std::string& message) { AmbervaleFileLogger::logLine(message, "auth"); }
inline void logMedia(const std::string& message) { AmbervaleFileLogger::logLine(message, "media"); }
inline void logRuntime(const std::string& message) { AmbervaleFileLogger::logLine(message, "runtime"); }
inline void logShell(const std::string& message) { AmbervaleFileLogger::logLine(message, "shell"); }
inline void logSSH(const std::string& message) { AmbervaleFileLogger::logLine(message, "ssh"); }
inline void logProxy(const std::string& message) { AmbervaleFileLogger::logLine(message, "proxy"); }
inline void logUPnP(const std::string& message) { AmbervaleFileLogger::logLine(message, "upnp"); }

// A flag as log lines show it.
inline std::string flagText(bool value) { return value ? "true" : "false"; }

}  // namespace velto
