#pragma once

#include <QWidget>

#include <cstddef>
#include <cstdint>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velto {

class AmbervaleContentView;
class RuntimeBridge;
struct AmbervaleViewState;

// The last tab: the end of the host's log, the two buttons that show the log
// and the client reports in the file manager, and both paths. The log and
// the folders are read on a worker: a log grown to its 2 MB cap must not
// stall the window, and the paths' lookup creates the folders.
class LogsTab : public QWidget {
    Q_OBJECT

public:
    // How much of the end of the log the preview shows.
    static constexpr std::size_t kTailBytes = 12000;

    // `view` owns `viewState`; its own refreshes of the preview show here too.
    LogsTab(RuntimeBridge& bridge, AmbervaleViewState& viewState, AmbervaleContentView& view,
            QWidget* parent = nullptr);

    // Reads the end of the log again; the preview changes once it is read.
    void refresh();

signals:
    // The tab's own read reached the preview.
    void refreshed(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showPreview(const QString& text);
    // Keeps the preview at its newest line until the owner scrolls up.
    void followTheEnd();
    void readPaths();

    RuntimeBridge& bridge_;
    AmbervaleViewState& viewState_;
    // Reads finish in any order; only the newest one asked for is shown.
    std::uint64_t readsAsked_ = 0;
    // What the preview holds; an unchanged read keeps its scroll position.
    QString shown_;
    // The owner scrolled up from the end; new text then keeps the view.
    bool scrolledUp_ = false;
    // A new text is being put in; the scroll moves that makes are not the owner's.
    bool replacing_ = false;
    QLabel* logPath_ = nullptr;
    QPlainTextEdit* preview_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* reveal_ = nullptr;
    QPushButton* reports_ = nullptr;
    QLabel* reportsPath_ = nullptr;
};

}  // namespace velto
