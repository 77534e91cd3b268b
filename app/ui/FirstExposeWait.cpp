#include "app/ui/FirstExposeWait.hpp"

#include <QEvent>

#include <utility>

namespace velto {

FirstExposeWait::FirstExposeWait(QWindow* window, std::function<void()> then, QObject* parent)
    : QObject(parent), window_(window), then_(std::move(then)) {}

void FirstExposeWait::start(QWindow* window, std::chrono::milliseconds limit, std::function<void()> then,
                            QObject* parent) {
    auto* wait = new FirstExposeWait(window, std::move(then), parent);
    if (!window || window->isExposed()) {
        wait->finishSoon();
        return;
    }
    window->installEventFilter(wait);
    wait->limit_.setSingleShot(true);
    connect(&wait->limit_, &QTimer::timeout, wait, &FirstExposeWait::finishSoon);
    wait->limit_.start(limit);
}

bool FirstExposeWait::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Expose && watched == window_ && window_->isExposed()) finishSoon();
    return false;
}

void FirstExposeWait::finishSoon() {
    if (finishing_) return;
    finishing_ = true;
    limit_.stop();
    if (window_) window_->removeEventFilter(this);
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (then_) std::exchange(then_, nullptr)();
            deleteLater();
        },
        Qt::QueuedConnection);
}

}  // namespace velto
