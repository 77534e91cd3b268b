#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "protocol/wire/UUIDString.hpp"

namespace velto {
namespace {

constexpr const char* kClientsLogCategory = "clients";

int countOfKind(const std::vector<AmbervaleClientPresence>& clients, const std::string& kind) {
    return static_cast<int>(
        std::count_if(clients.begin(), clients.end(), [&](const auto& client) { return client.kind == kind; }));
}

std::string upperASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

AmbervaleClientPresenceStore::AmbervaleClientPresenceStore(Clock& clock, std::shared_ptr<UnprovenLogBudget> budget)
    : clock_(clock), unprovenLog_(std::make_shared<LogThrottle>(std::chrono::seconds(1), 4096, std::move(budget))) {}

std::string AmbervaleClientPresenceStore::join(const std::string& kind, const std::string& label, Standing standing) {
    AmbervaleClientPresence entry{randomUUIDString(), kind, label, clock_.date()};
    std::vector<AmbervaleClientPresence> list = clients.value();
    list.push_back(entry);
    clients.set(std::move(list));

    const std::string users = std::to_string(userCount());
    const std::string connections = std::to_string(connectionCount());
    // Set first: observers of the notice ask for it.
    lastJoinStanding_ = standing;
    lastJoinNotice.set("Client connected\n\nUsers online: " + users + "\nConnections: " + connections + "\n" + label);
    lastJoinAt.set(clock_.date());
    log(kind + " " + label + " +", "client + " + kind + " " + label + " users=" + users + " planes=" + connections,
        standing);
    return entry.id;
}

void AmbervaleClientPresenceStore::leave(const std::string& id, Standing standing) {
    std::vector<AmbervaleClientPresence> list = clients.value();
    const auto gone = std::find_if(list.begin(), list.end(), [&](const auto& client) { return client.id == id; });
    if (gone == list.end()) return;
    const std::string key = gone->kind + " " + gone->label + " -";
    std::erase_if(list, [&](const auto& client) { return client.id == id; });
    const std::size_t left = list.size();
    clients.set(std::move(list));
    log(key, "client \u2212 id=" + upperASCII(id.substr(0, 8)) + " total=" + std::to_string(left), standing);
}

void AmbervaleClientPresenceStore::log(const std::string& key, const std::string& message, Standing standing) {
    if (standing == Standing::proven) {
        AmbervaleFileLogger::logLine(message, kClientsLogCategory);
    } else {
        unprovenLog_->logLine(key, clock_.now(), message, kClientsLogCategory);
    }
}

void AmbervaleClientPresenceStore::clear() {
    clients.set({});
    lastJoinNotice.set(std::nullopt);
}

int AmbervaleClientPresenceStore::connectionCount() const { return static_cast<int>(clients.value().size()); }

int AmbervaleClientPresenceStore::userCount() const {
    const auto& list = clients.value();
    if (list.empty()) return 0;
    return std::max({countOfKind(list, "ssh"), countOfKind(list, "agent"), countOfKind(list, "media"), 1});
}

}  // namespace velto
