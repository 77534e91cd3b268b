#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

class AmbervaleRuntime;

// Carries a folder picked in the window's dialog into the runtime's own
// chooseProjectsFolder, which asks its environment for the folder: the
// dialog runs on the GUI thread beforehand, and the runtime's hook answers
// with the pick handed over in the same actor job. Main actor only, apart
// from construction.
class ProjectsFolderChoice {
public:
    // The runtime environment's folder hook: the pending pick, once.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> hook();

    // Has the runtime take `folder` as its projects root; on the actor.
    void choose(const std::filesystem::path& folder, AmbervaleRuntime& runtime);

private:
    std::shared_ptr<std::optional<std::filesystem::path>> pending_ =
        std::make_shared<std::optional<std::filesystem::path>>();
};

}  // namespace velto
