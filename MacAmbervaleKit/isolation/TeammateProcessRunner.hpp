#pragma once

#include <memory>

#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "platform/ProcessRunner.hpp"

namespace velto {

// A runner for services that start their tools through an IProcessRunner
// (the simulator tool, ...): every request goes into the teammate's
// sandbox, as the teammate, with the teammate's environment, and then to
// the runner the service had. What a request says of its environment is
// not used. A sandbox that cannot be made fails the run with
// TeammateSandboxError; nothing runs in its place.
class TeammateProcessRunner final : public IProcessRunner {
public:
    TeammateProcessRunner(std::shared_ptr<const TeammateLaunch> launch, IProcessRunner& inner)
        : launch_(std::move(launch)), inner_(inner) {}

    ProcessResult run(const ProcessRequest& request) override { return inner_.run(launch_->confined(request)); }

    const TeammateLaunch& launch() const { return *launch_; }

private:
    std::shared_ptr<const TeammateLaunch> launch_;
    IProcessRunner& inner_;
};

}  // namespace velto
