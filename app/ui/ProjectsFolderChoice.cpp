#include "app/ui/ProjectsFolderChoice.hpp"

#include <utility>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace velto {

std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> ProjectsFolderChoice::hook() {
    return [pending = pending_](const std::filesystem::path&) { return std::exchange(*pending, std::nullopt); };
}

void ProjectsFolderChoice::choose(const std::filesystem::path& folder, AmbervaleRuntime& runtime) {
    *pending_ = folder;
    runtime.chooseProjectsFolder();
    // Nobody else may find this pick later.
    pending_->reset();
}

}  // namespace velto
