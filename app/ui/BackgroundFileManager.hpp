#pragma once

#include <memory>

#include "platform/IFileManager.hpp"

namespace velto {

// Reveals on a worker thread: asking the desktop's file manager goes over
// the session bus and may take seconds, and its callers (the runtime's
// actions) must not wait for it. Answers true once the reveal is queued;
// what the file manager then does is logged by the one underneath.
class BackgroundFileManager final : public IFileManager {
public:
    explicit BackgroundFileManager(std::shared_ptr<IFileManager> underlying);
    bool reveal(const std::filesystem::path& item) override;

private:
    std::shared_ptr<IFileManager> underlying_;
};

}  // namespace velto
