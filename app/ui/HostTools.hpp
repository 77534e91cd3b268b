#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui/HostToolWorker.hpp"

namespace velto {

class HostMCPServerStore;
class HostSkillsStore;
class MCPProcessProxy;
class ScriptsRunner;
class ScriptsStore;

// What the Scripts, MCP and Skills tabs work with: the host-tool stores (each
// reached only on the worker, where the first use may open the keyring), the
// owner's script runner, the MCP proxy and the folder runs are jailed to.
struct HostToolServices {
    std::function<ScriptsStore&()> scripts;
    std::function<HostMCPServerStore&()> mcpServers;
    std::function<HostSkillsStore&()> skills;
    std::function<MCPProcessProxy&()> proxy;
    std::shared_ptr<const ScriptsRunner> runner;
    std::function<std::filesystem::path()> projectsRoot;
    // The time-out a tab's run asks for; none leaves the runner's default.
    std::optional<std::int64_t> runTimeoutSeconds;

    // The host's own stores, runner and proxy, and ~/Projects.
    static HostToolServices host();
};

// The services and the one worker thread the three tool tabs share.
class HostTools : public QObject {
    Q_OBJECT

public:
    explicit HostTools(HostToolServices services, QObject* parent = nullptr);

    // The application's, over the host's services; made on first use and
    // ended with the application.
    static HostTools& forApplication();

    const HostToolServices& services() const { return services_; }
    HostToolWorker& worker() { return *worker_; }

private:
    HostToolServices services_;
    HostToolWorker* worker_;
};

}  // namespace velto
