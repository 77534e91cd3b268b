// The start-up anchor: the least a Qt Widgets program does to put a window
// on the screen. Prints "first expose" when its window is first exposed, the
// same finish line the host prints under VELTO_PRINT_FIRST_EXPOSE=1.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QWindow>

#include <cstdio>

namespace {

class FirstExpose : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (event->type() == QEvent::Expose && window && window->isExposed()) {
            std::fputs("first expose\n", stdout);
            std::fflush(stdout);
            QCoreApplication::instance()->removeEventFilter(this);
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    FirstExpose probe;
    application.installEventFilter(&probe);
    QLabel hello(QStringLiteral("Hello, world"));
    hello.resize(680, 640);
    hello.show();
    return QApplication::exec();
}
