#include "app/ui/FirstExposeProbe.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velto {

FirstExposeProbe::FirstExposeProbe(const QString& windowTitle, QObject* parent)
    : QObject(parent), windowTitle_(windowTitle) {}

void FirstExposeProbe::installIfAsked(const QString& windowTitle) {
    const char* asked = std::getenv(environmentVariable);
    if (!asked || std::strcmp(asked, "1") != 0) return;
    QCoreApplication::instance()->installEventFilter(new FirstExposeProbe(windowTitle, QCoreApplication::instance()));
}

bool FirstExposeProbe::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Expose) return false;
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window || !window->isExposed() || window->title() != windowTitle_) return false;
    std::fputs("first expose\n", stdout);
    std::fflush(stdout);
    QCoreApplication::instance()->removeEventFilter(this);
    deleteLater();
    return false;
}

}  // namespace velto
