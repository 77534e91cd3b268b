#pragma once

#include <functional>

namespace velto {

class AmbervaleAgentServer;
class TenantSigningStore;

// "signing.status", "importP12", "importProfile", "importAscKey" and
// "remove": a teammate's own signing material, for the teammate whose
// ticket the connection presented. The gate runs before any parameter is
// read; the store's work (the keychain tool, files) runs on a worker.
class AmbervaleAgentSigningMethods {
public:
    // The store, found when a method first needs it.
    using StoreSource = std::function<TenantSigningStore&()>;

    static void route(AmbervaleAgentServer& server, StoreSource store);
};

}  // namespace velto
