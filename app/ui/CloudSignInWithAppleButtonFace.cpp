#include "app/ui/CloudSignInWithAppleButtonFace.hpp"

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <QGraphicsOpacityEffect>
#include <QPointer>

#include "MacAmbervaleKit/cloud/CloudSignInWithAppleButton.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Subscription.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace velto {

// The view-model and the watch on its busy flag: made on the actor at the
// first press and touched only there.
struct CloudSignInWithAppleButtonFace::Model {
    std::unique_ptr<CloudSignInWithAppleButton> button;
    Subscription busyWatch;
};

namespace {

boost::asio::awaitable<void> reloadAndLog(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->reloadCloudSession();
    const auto email = runtime->cloudEmail.value();
    AmbervaleFileLogger::logLine(std::string("oauth onDone signedIn=") +
                                     (runtime->cloudSignedIn.value() ? "true" : "false") +
                                     " email=" + (email ? *email : std::string("-")),
                                 "auth");
}

}  // namespace

CloudSignInWithAppleButtonFace::CloudSignInWithAppleButtonFace(RuntimeBridge& bridge, QWidget* parent)
    : QPushButton(QString::fromLatin1(CloudSignInWithAppleButton::label), parent),
      bridge_(bridge),
      model_(std::make_shared<Model>()) {
    setObjectName(QStringLiteral("account.signInWithApple"));
    setAccessibleName(QString::fromLatin1(CloudSignInWithAppleButton::accessibilityLabel));
    setMinimumHeight(32);
    // Without the application's browser sign-in there is nothing to run;
    // the application may hand it over after the window has opened.
    showEnabled();
    connect(&bridge_, &RuntimeBridge::browserSignInChanged, this, &CloudSignInWithAppleButtonFace::showEnabled);
    connect(this, &QPushButton::clicked, this, &CloudSignInWithAppleButtonFace::press);
}

CloudSignInWithAppleButtonFace::~CloudSignInWithAppleButtonFace() {
    // The view-model ends where it lives; a running attempt keeps it until
    // the attempt is over.
    bridge_.perform([model = std::move(model_)](AmbervaleRuntime&) {});
}

void CloudSignInWithAppleButtonFace::press() {
    if (busy_ || !bridge_.browserSignIn()) return;
    showBusy(true);
    auto toFace = bridge_.guiPoster(this);
    auto showOnFace = [toFace, face = QPointer<CloudSignInWithAppleButtonFace>(this)](bool busy) {
        toFace([face, busy] {
            if (face) face->showBusy(busy);
        });
    };
    bridge_.spawn([model = model_, oauth = bridge_.browserSignIn(),
                   showOnFace](std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
        if (!model->button) {
            auto executor = co_await boost::asio::this_coro::executor;
            std::weak_ptr<AmbervaleRuntime> weak = runtime;
            auto onDone = [executor, weak] {
                if (auto alive = weak.lock()) boost::asio::co_spawn(executor, reloadAndLog(alive), boost::asio::detached);
            };
            auto onError = [weak](const std::string& message) {
                if (auto alive = weak.lock()) alive->cloudError.set(message);
            };
            model->button = std::make_unique<CloudSignInWithAppleButton>(oauth, onDone, onError);
            model->busyWatch = model->button->busy.subscribe(showOnFace);
        }
        co_await model->button->press();
    });
}

void CloudSignInWithAppleButtonFace::showEnabled() { setEnabled(!busy_ && bridge_.browserSignIn() != nullptr); }

void CloudSignInWithAppleButtonFace::showBusy(bool busy) {
    busy_ = busy;
    showEnabled();
    if (!busy) {
        setGraphicsEffect(nullptr);
        return;
    }
    auto* dim = new QGraphicsOpacityEffect(this);
    dim->setOpacity(CloudSignInWithAppleButton::busyOpacity);
    setGraphicsEffect(dim);
}

}  // namespace velto
