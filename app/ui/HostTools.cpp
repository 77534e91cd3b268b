#include "app/ui/HostTools.hpp"

#include <QCoreApplication>
#include <QPointer>

#include "MacAmbervaleKit/files/PathJail.hpp"
#include "app/ui/HostToolStores.hpp"

namespace velto {

HostToolServices HostToolServices::host() {
    HostToolServices services;
    services.scripts = []() -> ScriptsStore& { return ScriptsStore::shared(); };
    services.mcpServers = []() -> HostMCPServerStore& { return HostMCPServerStore::shared(); };
    services.skills = []() -> HostSkillsStore& { return HostSkillsStore::shared(); };
    services.proxy = []() -> MCPProcessProxy& { return MCPProcessProxy::shared(); };
    // The owner's runs: no teammate, so no isolation to consult.
    services.runner = std::make_shared<ScriptsRunner>();
    services.projectsRoot = [] { return PathJail::defaultProjectsRoot(); };
    return services;
}

HostTools::HostTools(HostToolServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), worker_(new HostToolWorker(this)) {}

HostTools& HostTools::forApplication() {
    static QPointer<HostTools> tools;
    if (!tools) tools = new HostTools(HostToolServices::host(), QCoreApplication::instance());
    return *tools;
}

}  // namespace velto
