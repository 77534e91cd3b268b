#pragma once

// g++ 12 needs <utility> ahead of the Asio headers.
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace velto {

// The one thread on which the tool tabs touch their stores. Store calls read
// and write files and may wait on the desktop's keyring over D-Bus, so they
// never run on the GUI thread or the main actor; one thread keeps them in the
// order the owner made them (a save is listed by the reload after it).
// Every outcome comes back to the GUI thread queued, and is dropped when its
// receiver is gone. A throwing call never ends the process: its message is
// handed to `failed` instead.
class HostToolWorker : public QObject {
    Q_OBJECT

public:
    explicit HostToolWorker(QObject* parent = nullptr) : QObject(parent) {}
    // Waits for the call under way (a store call is short); later ones are dropped.
    ~HostToolWorker() override {
        thread_.stop();
        thread_.join();
    }
    HostToolWorker(const HostToolWorker&) = delete;
    HostToolWorker& operator=(const HostToolWorker&) = delete;

    template <class R>
    void call(QObject* receiver, std::function<R()> work, std::function<void(R)> done,
              std::function<void(QString)> failed) {
        QPointer<QObject> target(receiver);
        QPointer<HostToolWorker> self(this);
        boost::asio::post(thread_, [self, target, work = std::move(work), done = std::move(done),
                                    failed = std::move(failed)]() mutable {
            std::shared_ptr<R> result;
            QString message;
            try {
                result = std::make_shared<R>(work());
            } catch (const std::exception& error) {
                message = messageOf(error.what());
            } catch (...) {
                message = QStringLiteral("Unexpected error");
            }
            // The worker outlives every job it runs (its destructor joins),
            // so `self` is still valid here.
            QMetaObject::invokeMethod(
                self.data(),
                [target, result, message, done = std::move(done), failed = std::move(failed)] {
                    if (!target) return;
                    if (result) {
                        done(std::move(*result));
                    } else {
                        failed(message);
                    }
                },
                Qt::QueuedConnection);
        });
    }

    // What an error's text may show: valid UTF-8, its first 200 characters.
    static QString messageOf(const std::string& text);

private:
    boost::asio::thread_pool thread_{1};
};

}  // namespace velto
