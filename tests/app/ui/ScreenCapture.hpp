#pragma once

// Saves what the X server shows of a top-level window as
// build/ui-screens/<name>.png, for a person to look over, and checks that
// something was drawn there.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QWidget>

namespace velto::test {

inline void captureWindow(QWidget* shown, const char* name) {
    // As long as the fixtures wait for anything: a loaded machine maps late.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown, 30000));
    QCoreApplication::processEvents();
    const QImage image = shown->screen()->grabWindow(shown->winId()).toImage();
    ASSERT_FALSE(image.isNull()) << name;
    const QString folder = QStringLiteral(VELTO_BINARY_DIR "/ui-screens");
    QDir().mkpath(folder);
    const QString file = folder + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    ASSERT_TRUE(image.save(file)) << name;
    // Text and controls, not an empty window.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8) << name;
}

}  // namespace velto::test
