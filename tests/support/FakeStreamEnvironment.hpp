#pragma once

#include <memory>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "support/FakeDesktopSession.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/FakeScreenCaptureStream.hpp"

namespace velto::test {

// What capture engines work with, all fakes: a desktop with one 1280 x 720
// monitor (id 7), a simulator tool that prints nothing, a clock that moves
// only when told and capture streams that run without a display. Outlives
// the engines made from it.
struct FakeStreamEnvironment {
    ManualClock clock;
    std::shared_ptr<FakeDesktopSession> desktop = std::make_shared<FakeDesktopSession>();
    FakeProcessRunner runner;

    FakeStreamEnvironment() {
        desktop->monitorList = {DesktopMonitor{7, "screen", 0, 0, 1280, 720, false}};
        runner.setFallback([](const ProcessRequest&) { return ProcessResult{}; });
    }

    SimulatorStreamEngine::Environment on(boost::asio::any_io_executor mainActor) {
        SimulatorStreamEngine::Environment environment;
        environment.mainActor = std::move(mainActor);
        environment.clock = &clock;
        environment.desktop = desktop;
        environment.makeCaptureStream = [] { return std::make_unique<FakeScreenCaptureStream>(); };
        environment.runner = &runner;
        return environment;
    }
};

// Fakes shared by the tests of one program, kept until the process ends for
// the same reason as the actor below: an engine task still on a worker when
// its test ends may yet call them.
inline FakeStreamEnvironment& sharedStreamFakes() {
    static FakeStreamEnvironment* const fakes = new FakeStreamEnvironment();
    return *fakes;
}

// A main actor for tests of engines made on these fakes, running until the
// process ends. An engine's tasks wait on shared workers and resume on the
// actor; a test that ends meanwhile must not take the actor with it.
inline MainActor& engineActor() {
    static MainActor* const actor = [] {
        auto* made = new MainActor();
        made->start();
        return made;
    }();
    return *actor;
}

}  // namespace velto::test
