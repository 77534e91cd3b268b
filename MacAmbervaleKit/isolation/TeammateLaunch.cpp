#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"

#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"
#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"

namespace velto {

TeammateLaunch TeammateLaunch::prepare(std::shared_ptr<ITeamIsolation> isolation, const std::string& userID) {
    TeammateLaunch launch;
    launch.userID = userID;
    launch.environment = TeammateEnvironment::build(*isolation, userID, ProcessRunner::inheritedEnvironment(), {});
    // Its Projects through its home link, which the sandbox shows at the same path.
    const auto projects = launch.environment.find("VELTO_PROJECTS_ROOT");
    if (projects == launch.environment.end() || projects->second.empty()) {
        throw TeammateSandboxError("teammate sandbox unavailable: the teammate's session names no Projects folder");
    }
    launch.workingDirectory = projects->second;
    launch.confine = [isolation, userID](const std::vector<std::string>& argv, const Environment& environment,
                                         const std::filesystem::path& workingDirectory) {
        return TeammateSpawn::confined(*isolation, userID, argv, environment, workingDirectory,
                                       TeammateSandbox::Streams::pipes);
    };
    return launch;
}

ProcessRequest TeammateLaunch::confined(ProcessRequest request) const {
    if (!confine) throw TeammateSandboxError("teammate sandbox unavailable: no way to confine " + userID + "'s programs");
    // The relay itself starts where the request says, or where the host is:
    // the folder is the command's, inside the sandbox.
    auto command = confine(request.argv, environment, request.workingDirectory.value_or(workingDirectory));
    request.argv = std::move(command.argv);
    request.environment = std::move(command.environment);
    return request;
}

ProcessRequest TeammateLaunch::confinedHostProgram(ITeamIsolation& isolation, const std::string& userID,
                                                   ProcessRequest request, TeammateSandbox& sandbox) {
    Environment environment;
    try {
        environment = TeammateEnvironment::forHostProgram(isolation, userID, ProcessRunner::inheritedEnvironment());
    } catch (const TeammateSandboxError&) {
        throw;
    } catch (const std::exception& error) {
        throw TeammateSandboxError(std::string("teammate sandbox unavailable: ") + error.what());
    }
    const std::filesystem::path home = environment["HOME"];
    auto command = TeammateSpawn::confined(isolation, userID, request.argv, environment, home,
                                           TeammateSandbox::Streams::pipes, {}, sandbox);
    request.argv = std::move(command.argv);
    request.environment = std::move(command.environment);
    return request;
}

}  // namespace velto
