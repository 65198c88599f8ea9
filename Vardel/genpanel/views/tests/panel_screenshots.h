// Screenshots of the panel's widgets in the light and the dark look, saved into the build folder
// for people to look at.
#pragma once

#include "Vardel/components/appearance.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace vardel::test {

inline QString screenshotFolder() {
    const QString folder = QStringLiteral(VARDEL_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return folder;
}

inline void settle(QWidget& widget) {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        if (widget.layout()) widget.layout()->activate();
    }
}

// name-light.png and name-dark.png; the light look is installed again after.
inline QStringList saveScreenshots(QWidget& widget, const QString& name) {
    QStringList saved;
    for (const Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        settle(widget);
        const QString path = screenshotFolder() + "/" + name + "-" + (look == Appearance::light ? "light" : "dark") + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
        saved << path;
    }
    applyAppearance(Appearance::light);
    settle(widget);
    return saved;
}

}  // namespace vardel::test
