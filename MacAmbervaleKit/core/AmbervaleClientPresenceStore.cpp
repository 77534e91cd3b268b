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

AmbervaleClientPresenceStore::AmbervaleClientPresenceStore(Clock& clock) : clock_(clock) {}

std::string AmbervaleClientPresenceStore::join(const std::string& kind, const std::string& label) {
    AmbervaleClientPresence entry{randomUUIDString(), kind, label, clock_.date()};
    std::vector<AmbervaleClientPresence> list = clients.value();
    list.push_back(entry);
    clients.set(std::move(list));

    const std::string users = std::to_string(userCount());
    const std::string connections = std::to_string(connectionCount());
    lastJoinNotice.set("Client connected\n\nUsers online: " + users + "\nConnections: " + connections + "\n" + label);
    lastJoinAt.set(clock_.date());
    AmbervaleFileLogger::logLine("client + " + kind + " " + label + " users=" + users + " planes=" + connections,
                                 kClientsLogCategory);
    return entry.id;
}

void AmbervaleClientPresenceStore::leave(const std::string& id) {
    std::vector<AmbervaleClientPresence> list = clients.value();
    if (std::erase_if(list, [&](const auto& client) { return client.id == id; }) == 0) return;
    const std::size_t left = list.size();
    clients.set(std::move(list));
    AmbervaleFileLogger::logLine(
        "client \u2212 id=" + upperASCII(id.substr(0, 8)) + " total=" + std::to_string(left), kClientsLogCategory);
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
