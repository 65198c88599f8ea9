// Screenshots of the shell's views for people to look at, saved into the build folder.
#pragma once

#include <QDir>
#include <QLayout>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace vardel::test {

inline QString screenshotDirectory() { return QStringLiteral(VARDEL_SCREENSHOT_DIR); }

// Saves widget, laid out at its current size, as <name>.png; fails the test when it cannot.
inline void saveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(screenshotDirectory());
    widget.ensurePolished();
    if (auto* layout = widget.layout()) layout->activate();
    const QString file = screenshotDirectory() + "/" + name + ".png";
    EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
}

}  // namespace vardel::test
