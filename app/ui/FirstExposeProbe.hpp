#pragma once

#include <QObject>
#include <QString>

namespace velto {

// Prints "first expose" on standard output the first time a window of the
// given title is exposed, then removes itself: the start-up benchmark's
// finish line. Installed only when VELTO_PRINT_FIRST_EXPOSE=1.
class FirstExposeProbe : public QObject {
    Q_OBJECT

public:
    static constexpr const char* environmentVariable = "VELTO_PRINT_FIRST_EXPOSE";

    // Installs a probe on the application when the environment asks for one.
    static void installIfAsked(const QString& windowTitle);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit FirstExposeProbe(const QString& windowTitle, QObject* parent);
    QString windowTitle_;
};

}  // namespace velto
