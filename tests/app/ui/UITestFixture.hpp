#pragma once

// A real runtime on its own main actor with the runtime tests' fakes, a
// bridge to it and the window state, for tests that drive the window and the
// tray menu on the GUI thread (the test's own thread); and the main window
// over it, with its controls looked up by name.

#include <QApplication>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleWindowState.hpp"
#include "app/ui/ProjectsFolderChoice.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "support/RuntimeTestFixture.hpp"

namespace velto::test {

// One environment variable of the process for a scope (unset when `value`
// is null), put back as it was after it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value)
        : name_(name), saved_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        set(value ? std::optional<QByteArray>(value) : std::nullopt);
    }
    ~ScopedVariable() { set(had_ ? std::optional<QByteArray>(saved_) : std::nullopt); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<QByteArray>& value) {
        if (value) {
            qputenv(name_, *value);
        } else {
            qunsetenv(name_);
        }
    }

    const char* name_;
    QByteArray saved_;
    bool had_;
};

class UITest : public RuntimeTest {
protected:
    // Generous: the sanitizers and a loaded machine slow everything down.
    static constexpr int kPatience = 30000;

    using Adjust = std::function<void(AmbervaleRuntimeEnvironment&)>;

    // Makes the runtime (its folder pick answered by the window's dialog,
    // then `adjust` given the environment), attaches the bridge and waits
    // for the first snapshot.
    void start(const Adjust& adjust = {}) {
        runtime = actor.call([&] {
            auto env = environment();
            env.chooseFolder = folderChoice.hook();
            if (adjust) adjust(env);
            return AmbervaleRuntime::make(std::move(env));
        });
        bridge->attach(runtime);
        ASSERT_TRUE(waitFor([&] { return bridge->hasSnapshot(); }));
    }

    // Spins the GUI event loop until `condition` holds.
    static bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kPatience); }

    // Waits until the GUI has a snapshot that satisfies `matches`.
    bool waitForSnapshot(const std::function<bool(const RuntimeSnapshot&)>& matches) {
        return waitFor([&] { return bridge->hasSnapshot() && matches(bridge->snapshot()); });
    }

    // Runs `f` on the actor and waits for it (test code only: the window
    // itself never waits for the actor).
    template <class F>
    void onActorDo(F f) {
        actor.call([&] { f(*runtime); });
    }

    std::unique_ptr<RuntimeBridge> bridge = std::make_unique<RuntimeBridge>(actor);
    AmbervaleWindowState windowState;
    ProjectsFolderChoice folderChoice;
};

class WindowTest : public UITest {
protected:
    // Shows the window over the bridge as it is: attached by start() or not.
    void openWindow() {
        window = std::make_unique<AmbervaleContentView>(*bridge, windowState, folderChoice);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kPatience));
    }
    // The runtime, then the window over it.
    void open(const Adjust& adjust = {}) {
        start(adjust);
        openWindow();
    }
    template <class W = QWidget>
    W* find(const QString& name) {
        auto* widget = window->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    void TearDown() override { window.reset(); }

    std::unique_ptr<AmbervaleContentView> window;
};

}  // namespace velto::test
