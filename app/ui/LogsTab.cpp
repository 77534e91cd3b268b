#include "app/ui/LogsTab.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleContentView.hpp"
#include "app/ui/AmbervaleViewState.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace velto {
namespace {

QLabel* pathLabel(QWidget* parent, const char* objectName, const QString& accessibleName) {
    auto* label = FormControls::named(new QLabel(parent), objectName, accessibleName);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// Runs `work` on a worker and hands its result to `done` on the GUI thread,
// unless `receiver` is gone by then. Neither thread waits for the other.
template <class Work, class Done>
void offGUI(RuntimeBridge& bridge, QObject* receiver, Work work, Done done) {
    BlockingWork::post([toGUI = bridge.guiPoster(receiver), work = std::move(work), done = std::move(done)]() mutable {
        toGUI([done = std::move(done), result = work()]() mutable { done(std::move(result)); });
    });
}

}  // namespace

LogsTab::LogsTab(RuntimeBridge& bridge, AmbervaleViewState& viewState, AmbervaleContentView& view, QWidget* parent)
    : QWidget(parent), bridge_(bridge), viewState_(viewState) {
    setObjectName(QStringLiteral("logsTab"));
    auto* column = new QVBoxLayout(this);
    auto* section = new FormSection(
        QStringLiteral("Ambervale log + client reports"),
        QStringLiteral("VS Code / Cursor \u201CVelto: Report Error to Mac Ambervale\u201D saves markdown under "
                       "Logs/reports/."),
        this);
    // The section, and in it the preview, takes whatever height the window has.
    column->addWidget(section, 1);
    auto* rows = section->rows();

    logPath_ = pathLabel(section, "logs.logPath", QStringLiteral("Log file"));
    FormSection::styleAsCaption(logPath_);
    rows->addWidget(logPath_);

    preview_ = FormControls::named(new QPlainTextEdit(section), "logs.preview", QStringLiteral("Log"));
    preview_->setReadOnly(true);
    preview_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    preview_->setPlaceholderText(QStringLiteral("(no log lines yet \u2014 Refresh)"));
    preview_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    preview_->setMinimumHeight(220);
    preview_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospaced.setPointSizeF(font().pointSizeF() * 0.8);
    preview_->setFont(monospaced);
    rows->addWidget(preview_, 1);
    followTheEnd();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    refresh_ = FormControls::named(new QPushButton(QStringLiteral("Refresh log"), section), "logs.refresh",
                     QStringLiteral("Refresh log"));
    reveal_ = FormControls::named(new QPushButton(QStringLiteral("Reveal log"), section), "logs.reveal", QStringLiteral("Reveal log"));
    reports_ = FormControls::named(new QPushButton(QStringLiteral("Client reports\u2026"), section), "logs.clientReports",
                     QStringLiteral("Client reports\u2026"));
    for (QPushButton* button : {refresh_, reveal_, reports_}) buttons->addWidget(button);
    buttons->addStretch(1);
    rows->addLayout(buttons);
    connect(refresh_, &QPushButton::clicked, this, &LogsTab::refresh);
    connect(reveal_, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.revealLogFile(); }); });
    connect(reports_, &QPushButton::clicked, this,
            [this] { bridge_.perform([](AmbervaleRuntime& runtime) { runtime.revealReportsFolder(); }); });

    reportsPath_ = pathLabel(section, "logs.reportsPath", QStringLiteral("Reports folder"));
    QFont caption2 = reportsPath_->font();
    caption2.setPointSizeF(caption2.pointSizeF() * 0.8);
    reportsPath_->setFont(caption2);
    QPalette tertiary = reportsPath_->palette();
    QColor faint = tertiary.color(QPalette::PlaceholderText);
    faint.setAlphaF(0.6f);
    tertiary.setColor(QPalette::WindowText, faint);
    reportsPath_->setPalette(tertiary);
    rows->addWidget(reportsPath_);

    connect(&view, &AmbervaleContentView::logPreviewChanged, this, &LogsTab::showPreview);
    showPreview(viewState_.logPreview);
    readPaths();
}

void LogsTab::refresh() {
    const std::uint64_t asked = ++readsAsked_;
    offGUI(
        bridge_, this, [] { return QString::fromStdString(AmbervaleFileLogger::logTail(kTailBytes)); },
        [this, asked](QString text) {
            if (asked != readsAsked_) return;
            viewState_.logPreview = text;
            showPreview(text);
            emit refreshed(text);
        });
}

void LogsTab::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    readPaths();
}

void LogsTab::showPreview(const QString& text) {
    // An empty text leaves the placeholder in its fainter colour.
    if (text == shown_) return;
    shown_ = text;
    // The newest lines are what the owner comes for: the preview stays at the
    // end, and follows new lines, unless the owner scrolled up to read.
    QScrollBar* bar = preview_->verticalScrollBar();
    const int kept = bar->value();
    replacing_ = true;
    preview_->setPlainText(text);
    bar->setValue(scrolledUp_ ? std::min(kept, bar->maximum()) : bar->maximum());
    replacing_ = false;
}

void LogsTab::followTheEnd() {
    QScrollBar* bar = preview_->verticalScrollBar();
    // Only the owner's own scrolling takes the preview away from the end:
    // the moves a new text makes are not theirs.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!replacing_) scrolledUp_ = value < bar->maximum();
    });
    // The text's height is known only once it is laid out (and changes with
    // the window's size): while following, the end stays in view.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (!scrolledUp_) bar->setValue(maximum);
    });
}

void LogsTab::readPaths() {
    struct Paths {
        QString log;
        QString reports;
    };
    offGUI(
        bridge_, this,
        [] {
            return Paths{QString::fromStdString(AmbervaleFileLogger::logFileURL().string()),
                         QString::fromStdString(AmbervaleFileLogger::reportsDirectory().string())};
        },
        [this](Paths paths) {
            logPath_->setText(paths.log);
            reportsPath_->setText(paths.reports);
        });
}

}  // namespace velto
