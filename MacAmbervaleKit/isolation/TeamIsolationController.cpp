#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"

namespace velto {

TeamIsolationController& TeamIsolationController::shared() {
    static TeamIsolationController controller;
    return controller;
}

bool TeamIsolationController::isArmed() { return false; }

bool TeamIsolationController::applyIsolationPolicy(const std::string&, const std::string&, const std::string&) {
    return false;
}

void TeamIsolationController::disarm() { AmbervaleFileLogger::logLine("isolation grant disarmed", "isolation"); }

std::filesystem::path TeamIsolationController::sharedRootPath() {
    std::lock_guard guard(lock);
    return sharedRoot;
}

void TeamIsolationController::setSharedRoot(std::filesystem::path root) {
    std::lock_guard guard(lock);
    sharedRoot = std::move(root);
}

}  // namespace velto
