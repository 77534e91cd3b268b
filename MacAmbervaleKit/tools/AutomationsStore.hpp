#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryStore.hpp"
#include "protocol/wire/AmbervaleAutomation.hpp"

namespace velto {

// The automations clients define, one document per automation in the
// "Automations" folder of the application folder. Safe from any thread: the
// list relies on the directory store's lock, the rest works on single files
// that are replaced atomically.
class AutomationsStore {
public:
    explicit AutomationsStore(std::filesystem::path directory, const Clock& clock = SystemClock::shared());

    // The process's store over the application folder, made on first use.
    static AutomationsStore& shared();

    const std::filesystem::path& directory() const { return store_.directory(); }

    // Newest updatedAt first.
    std::vector<AmbervaleAutomation> list();
    // The document of that id read straight from the folder, bypassing the
    // cache; none when it is missing, does not decode, or the id is not one
    // a document can have.
    std::optional<AmbervaleAutomation> load(const std::string& id);
    // Stores a copy stamped with the current time (whole seconds) and answers
    // it. An invalid id (HostTools 1), an encoding or a write failure is
    // thrown and nothing changes.
    AmbervaleAutomation save(AmbervaleAutomation automation);
    // Removes the document (a missing one is fine) and drops the cache; a
    // document that stays throws AtomicFileError naming it.
    void remove(const std::string& id);

private:
    const Clock& clock_;
    JSONDirectoryStore<AmbervaleAutomation> store_;
};

}  // namespace velto
