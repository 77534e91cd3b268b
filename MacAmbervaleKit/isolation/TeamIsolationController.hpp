#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace velto {

// Whether teammates work in private workspaces, and the owner's projects
// folder used while they do not. One instance per process. This host has no
// verifier for isolation policies yet, so it refuses every policy and is
// never armed; the owner's folder is all it keeps.
class TeamIsolationController {
public:
    static TeamIsolationController& shared();

    // Guards sharedRoot and the armed state.
    std::mutex lock;
    // The owner's projects folder: the root of every session while isolation is off.
    std::filesystem::path sharedRoot;

    bool isArmed();
    // Refuses every policy (answers false) and changes nothing.
    bool applyIsolationPolicy(const std::string& token, const std::string& signingKey, const std::string& deviceID);
    // Forgets the grant and the sessions and logs "isolation grant disarmed".
    void disarm();

    // The root under the lock.
    std::filesystem::path sharedRootPath();
    void setSharedRoot(std::filesystem::path root);
};

}  // namespace velto
