#include "app/ui/ToolTabFrame.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "platform/AppFolders.hpp"

#include "app/ui/FormControls.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/HostToolWorker.hpp"
#include "app/ui/ToolRowDelegate.hpp"
#include "app/ui/ToolRowModel.hpp"

namespace velto {
namespace {

template <class W>
W* named(W* widget, const QString& prefix, const char* name, const QString& accessibleName) {
    widget->setObjectName(prefix + QLatin1Char('.') + QString::fromLatin1(name));
    widget->setAccessibleName(accessibleName);
    return widget;
}

}  // namespace

ToolTabFrame::ToolTabFrame(const Texts& texts, QWidget* parent) : QWidget(parent), texts_(texts) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* first = new FormSection(texts.header, {}, this);
    auto* explanation = new QLabel(texts.explanation, first);
    explanation->setWordWrap(true);
    FormSection::styleAsCaption(explanation);
    first->rows()->addWidget(explanation);
    message_ = named(new QLabel(first), texts.prefix, "message", QStringLiteral("Message"));
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);  // shown verbatim, never as markup
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    FormSection::styleAsCaption(message_);
    message_->hide();
    first->rows()->addWidget(message_);
    auto* buttons = new QHBoxLayout;
    add_ = named(new QPushButton(texts.addTitle, first), texts.prefix, "add", texts.addTitle);
    add_->setDefault(true);  // the prominent one
    refresh_ = named(new QPushButton(QStringLiteral("Refresh"), first), texts.prefix, "refresh",
                     QStringLiteral("Refresh"));
    buttons->addWidget(add_);
    buttons->addWidget(refresh_);
    if (texts.hasBusyIndicator) {
        busy_ = named(new QProgressBar(first), texts.prefix, "busy", QStringLiteral("Busy"));
        busy_->setRange(0, 0);
        busy_->setTextVisible(false);
        busy_->setFixedSize(48, 10);
        busy_->hide();
        buttons->addWidget(busy_);
    }
    buttons->addStretch(1);
    first->rows()->addLayout(buttons);
    column->addWidget(first);

    // The header carries a count, so the tab draws it itself.
    auto* second = new QWidget(this);
    auto* secondColumn = new QVBoxLayout(second);
    secondColumn->setContentsMargins(0, 0, 0, 0);
    secondColumn->setSpacing(4);
    registered_ = named(new QLabel(second), texts.prefix, "registered", {});
    QFont bold = registered_->font();
    bold.setWeight(QFont::DemiBold);
    registered_->setFont(bold);
    secondColumn->addWidget(registered_);
    auto* body = new FormSection({}, texts.footer, second);
    footer_ = body->footerLabel();
    if (footer_) footer_->setObjectName(texts.prefix + QStringLiteral(".footer"));
    empty_ = named(new QLabel(texts.emptyText, body), texts.prefix, "empty", texts.emptyText);
    FormSection::styleAsCaption(empty_);
    body->rows()->addWidget(empty_);
    list_ = named(new QListView(body), texts.prefix, "list", QStringLiteral("Registered"));
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setResizeMode(QListView::Adjust);
    list_->setMinimumHeight(260);
    model_ = new ToolRowModel(list_);
    list_->setModel(model_);
    delegate_ = new ToolRowDelegate(*list_);
    list_->setItemDelegate(delegate_);
    body->rows()->addWidget(list_, 1);
    secondColumn->addWidget(body, 1);
    column->addWidget(second, 1);
    showCount();
}

void ToolTabFrame::setMessage(const std::optional<QString>& message) {
    message_->setText(message.value_or(QString()));
    // The label's accessible name is "Message", which assistive tools read
    // instead of its text; the description carries what it says.
    message_->setAccessibleDescription(message_->text());
    message_->setVisible(message.has_value());
}

void ToolTabFrame::setBusy(bool busy) {
    if (busy_) busy_->setVisible(busy);
}

void ToolTabFrame::showCount() {
    const int count = model_->rowCount();
    registered_->setText(QStringLiteral("Registered (%1)").arg(count));
    registered_->setAccessibleName(registered_->text());
    empty_->setVisible(count == 0);
    list_->setVisible(count > 0);
}

void ToolTabFrame::showFooterOnce(HostToolWorker& worker, std::function<QString()> footer) {
    if (footerAsked_ || !footer_) return;
    footerAsked_ = true;
    worker.call<QString>(
        this, std::move(footer), [this](QString text) { footer_->setText(text); },
        // The first footer stays: it is true, only less precise.
        [](const QString&) {});
}

QString ToolTabFrame::storedUnder(const std::filesystem::path& folder) {
    return QStringLiteral("Stored under ") + FormControls::shownPath(folder, AppFolders::homeFolder()) +
           QStringLiteral("/.");
}

}  // namespace velto
