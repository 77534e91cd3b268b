#pragma once

#include <gtest/gtest.h>

#include "FakeViewerConnection.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "support/FakeDesktopSession.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/FakeScreenCaptureStream.hpp"
#include "support/LogCapture.hpp"
#include "support/StreamEnginePeer.hpp"

namespace velto::test {

// An engine on a main actor of its own with a manual clock, never started:
// tests admit fake viewers and drive ticks, frames and send completions
// themselves. A send completion reaches the engine through the main actor,
// so every step is run with onActor, which returns after what it queued.
class ViewerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        actor_.start();
        desktop_->monitorList = {DesktopMonitor{7, "screen", 0, 0, 1280, 720, false}};
        runner_.setFallback([](const ProcessRequest&) { return ProcessResult{}; });
        engine_ = makeEngine();
    }
    void TearDown() override {
        actor_.call([&] {
            for (auto& engine : engines_) {
                // The tests' callbacks point at locals of the test body.
                engine->setOnViewerCountChange(nullptr);
                engine->setTargetRequestHandler(nullptr);
                engine->setCapacityProvider(nullptr);
                engine->stop();
            }
            engines_.clear();
            engine_.reset();
        });
        actor_.stop();
    }

    std::shared_ptr<SimulatorStreamEngine> makeEngine() {
        SimulatorStreamEngine::Environment environment;
        environment.mainActor = actor_.executor();
        environment.clock = &clock_;
        environment.desktop = desktop_;
        environment.makeCaptureStream = [] { return std::make_unique<FakeScreenCaptureStream>(); };
        environment.runner = &runner_;
        auto engine = actor_.call([&] { return SimulatorStreamEngine::create(environment); });
        engines_.push_back(engine);
        return engine;
    }

    // Runs f on the main actor, then lets everything f queued there run too.
    template <class F>
    auto onActor(F f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            actor_.call(std::move(f));
            actor_.call([] {});
        } else {
            auto result = actor_.call(std::move(f));
            actor_.call([] {});
            return result;
        }
    }

    std::shared_ptr<FakeViewerConnection> attach(const std::shared_ptr<SimulatorStreamEngine>& engine) {
        auto viewer = std::make_shared<FakeViewerConnection>();
        const bool admitted = onActor([&] { return engine->attachViewer(viewer); });
        EXPECT_TRUE(admitted);
        return viewer;
    }
    std::shared_ptr<FakeViewerConnection> attach() { return attach(engine_); }

    void receive(const std::shared_ptr<FakeViewerConnection>& viewer, const AmbervaleTouchEvent& message) {
        onActor([&] { viewer->receive(message); });
    }
    bool completeSend(const std::shared_ptr<FakeViewerConnection>& viewer,
                      std::optional<std::string> error = std::nullopt) {
        return onActor([&] { return viewer->completeSend(error); });
    }
    // Completes sends until none is in flight.
    void drain(const std::shared_ptr<FakeViewerConnection>& viewer) {
        while (completeSend(viewer)) {
        }
    }

    std::size_t count(const std::string& fragment) {
        const std::string text = log_.text();
        std::size_t found = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++found;
        return found;
    }

    LogCapture log_;
    MainActor actor_;
    ManualClock clock_;
    std::shared_ptr<FakeDesktopSession> desktop_ = std::make_shared<FakeDesktopSession>();
    FakeProcessRunner runner_;
    std::shared_ptr<SimulatorStreamEngine> engine_;
    std::vector<std::shared_ptr<SimulatorStreamEngine>> engines_;
};

// An Annex B access unit of one slice: an IDR slice (type 5) or a P slice.
inline Bytes accessUnit(bool idr, std::uint8_t marker = 0) {
    return Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88, marker};
}

inline Bytes jpegImage(std::uint8_t marker) { return Bytes{0xFF, 0xD8, marker, 0xFF, 0xD9}; }

}  // namespace velto::test
