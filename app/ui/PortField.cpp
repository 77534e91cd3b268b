#include "app/ui/PortField.hpp"

#include <QLocale>

namespace velto {
namespace {

constexpr int kHighestPort = 65535;

QString portText(int port) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(port);
}

}  // namespace

PortField::PortField(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::editingFinished, this, &PortField::commit);
    setText(portText(shown_));
}

void PortField::showPort(int port) {
    shown_ = port;
    if (hasFocus() && isModified()) return;
    setText(portText(port));
}

std::optional<int> PortField::parsePort(const QString& text) {
    bool ok = false;
    const int port = QLocale().toInt(text.trimmed(), &ok);
    if (!ok || port < 0 || port > kHighestPort) return std::nullopt;
    return port;
}

void PortField::commit() {
    const auto port = parsePort(text());
    setModified(false);
    if (!port) {
        setText(portText(shown_));
        return;
    }
    emit portCommitted(*port);
}

}  // namespace velto
