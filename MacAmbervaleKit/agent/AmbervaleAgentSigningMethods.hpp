#pragma once

#include <span>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "signing.status", "importP12", "importProfile", "importAscKey" and
// "remove": a teammate's own signing material, for the teammate whose
// ticket the connection presented. The gate runs before any parameter is
// read; the store's work (the keychain tool, files) runs on a worker.
class AmbervaleAgentSigningMethods {
public:
    // The five methods, over the context's signing store.
    static std::span<const AmbervaleAgentMethodEntry> methods();
};

}  // namespace velto
