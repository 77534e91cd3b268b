#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "MacAmbervaleKit/media/IAppleScriptRunner.hpp"

namespace velto {

// Keeps the scripts it is asked to run, in order, and answers each with
// `outcome`; for tests.
class RecordingAppleScriptRunner final : public IAppleScriptRunner {
public:
    AppleScriptOutcome run(const std::string& source) override {
        std::lock_guard lock(mutex_);
        sources_.push_back(source);
        return outcome;
    }

    std::vector<std::string> sources() const {
        std::lock_guard lock(mutex_);
        return sources_;
    }

    AppleScriptOutcome outcome = AppleScriptOutcome::failed(kUnavailable);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> sources_;
};

}  // namespace velto
