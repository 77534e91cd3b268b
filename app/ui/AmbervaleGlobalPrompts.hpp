#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/ui/RuntimeSnapshot.hpp"

class QAbstractButton;

class QWidget;

namespace velto {

class AmbervaleRuntime;
class RuntimeBridge;

// The four questions and notices the runtime raises for the whole
// application (a port held by others, an update's progress or failure, an
// update, the proxy helper's approval), each a window-modal message box shown
// while its runtime value is set, one at a time.
//
// A button's call reaches the runtime before the call the box's closing
// makes, in one actor job, so the button's answer is the one that counts. A
// box the runtime withdraws (its value cleared) closes without either call.
class AmbervaleGlobalPrompts : public QObject {
    Q_OBJECT

public:
    enum class Kind { none, portConflict, updateProgress, update, proxyHelper };

    AmbervaleGlobalPrompts(RuntimeBridge& bridge, QWidget& window);
    ~AmbervaleGlobalPrompts() override;

    void showSnapshot(const RuntimeSnapshot& snapshot);
    // The box on screen, if any (tests and the window's screenshots read it).
    QMessageBox* current() const { return box_; }

    // Which alert a state asks for, and what identifies its content.
    struct Wanted {
        Kind kind = Kind::none;
        QString key;
        QString title;
        QString message;
    };
    static Wanted wanted(const RuntimeSnapshot& snapshot);

private:
    using Call = std::function<void(AmbervaleRuntime&)>;
    struct Button {
        QString label;
        const char* objectName;
        int role;  // QMessageBox::ButtonRole
        Call call;
        // A task started on the actor after the button's and the closing's calls.
        std::function<boost::asio::awaitable<void>(std::shared_ptr<AmbervaleRuntime>)> then;
    };

    void open(const Wanted& wanted);
    std::vector<Button> buttons(Kind kind) const;
    Call closingCall(Kind kind) const;
    void answered(QAbstractButton* clicked);
    void withdraw();

    RuntimeBridge& bridge_;
    QWidget& window_;
    QPointer<QMessageBox> box_;
    Kind shownKind_ = Kind::none;
    QString shownKey_;
    std::map<QAbstractButton*, Button> pressed_;
    // An answer on its way to the actor: snapshots older than it still
    // carry the answered question and must not bring the box back.
    bool answering_ = false;
    RuntimeSnapshot latest_;
};

}  // namespace velto
