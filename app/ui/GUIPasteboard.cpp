#include "app/ui/GUIPasteboard.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace velto {

GUIPasteboard::GUIPasteboard(RuntimeBridge::GUIPost toGUI) : toGUI_(std::move(toGUI)) {}

void GUIPasteboard::setString(const std::string& text) {
    toGUI_([text = QString::fromStdString(text)] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    });
}

}  // namespace velto
