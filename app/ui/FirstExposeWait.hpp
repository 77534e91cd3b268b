#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <functional>

namespace velto {

// Runs a function once, on the GUI thread, right after a window's first
// expose has been handled (its first frame is then on the screen), or when
// the time limit passes first: a window that is never shown, or shown where
// no one maps it, holds nothing up for longer than that. Deletes itself
// after the call.
class FirstExposeWait : public QObject {
    Q_OBJECT

public:
    // `window` may be null: the function then runs from the next turn of
    // the event loop.
    static void start(QWindow* window, std::chrono::milliseconds limit, std::function<void()> then,
                      QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FirstExposeWait(QWindow* window, std::function<void()> then, QObject* parent);
    // Queued, so the expose that ended the wait is handled (and painted) first.
    void finishSoon();

    QPointer<QWindow> window_;
    std::function<void()> then_;
    QTimer limit_;
    bool finishing_ = false;
};

}  // namespace velto
