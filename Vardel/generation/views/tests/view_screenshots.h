// Screenshots of widgets in each of the application's looks, saved into the build folder for
// people to look at.
#pragma once

#include "Vardel/components/appearance.h"
#include "Vardel/generation/views/activity_look.h"

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace vardel::test {

inline QString screenshotFolder() {
    const QString folder = QStringLiteral(VARDEL_BINARY_DIR "/screenshots/generation");
    QDir().mkpath(folder);
    return folder;
}

// Installs each look in turn, lets the widget refresh and size itself, and saves
// name-light.png, name-dark.png and name-highContrast.png; the light look is installed again after.
inline QStringList saveScreenshots(QWidget& widget, const QString& name) {
    QStringList saved;
    for (const Appearance look : allAppearances()) {
        applyAppearance(look);
        QApplication::processEvents();
        activity_look::relayout(widget);
        QApplication::processEvents();
        const QString path = screenshotFolder() + "/" + name + "-" + QString::fromUtf8(rawValue(look).data()) + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
        saved << path;
    }
    applyAppearance(Appearance::light);
    QApplication::processEvents();
    return saved;
}

}  // namespace vardel::test
