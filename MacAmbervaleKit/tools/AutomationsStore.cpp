#include "MacAmbervaleKit/tools/AutomationsStore.hpp"

#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"
#include "platform/AppFolders.hpp"

namespace velto {
namespace {

AmbervaleAutomation decodeAutomation(std::string_view bytes) { return AmbervaleAutomation::fromJSON(parseJSON(bytes)); }

}  // namespace

AutomationsStore::AutomationsStore(std::filesystem::path directory, const Clock& clock)
    : clock_(clock),
      store_(std::move(directory), [](const AmbervaleAutomation& a) { return a.updatedAt; }, decodeAutomation,
             clock) {}

AutomationsStore& AutomationsStore::shared() {
    static AutomationsStore store(AppFolders::appSupportSubdirectory("Automations"));
    return store;
}

std::vector<AmbervaleAutomation> AutomationsStore::list() { return store_.items(); }

std::optional<AmbervaleAutomation> AutomationsStore::load(const std::string& id) {
    return HostToolDocuments::load(directory(), id, decodeAutomation);
}

AmbervaleAutomation AutomationsStore::save(AmbervaleAutomation automation) {
    automation.updatedAt = HostToolDocuments::wholeSeconds(clock_.date());
    store_.setAsideUndecodable(automation.id);
    HostToolDocuments::write(directory(), automation.id, automation.toJSON());
    store_.invalidate();
    return automation;
}

void AutomationsStore::remove(const std::string& id) {
    HostToolDocuments::remove(directory(), id);
    store_.invalidate();
}

}  // namespace velto
