// Screenshots of the form's fields in the light and the dark look, saved into the build folder for
// people to look at.
#pragma once

#include "Vardel/components/appearance.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace vardel::test {

inline QString screenshotFolder() {
    const QString folder = QStringLiteral(VARDEL_GENFIELDS_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return folder;
}

inline void settle(QWidget& widget) {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        if (widget.layout()) widget.layout()->activate();
    }
}

// Saves name-light.png and name-dark.png of the widget on a panel-coloured backing, at the given
// width (its own height for that width); the light look is installed again after.
inline QStringList saveScreenshots(QWidget& widget, const QString& name, int width = 0) {
    QStringList saved;
    for (const Appearance look : {Appearance::light, Appearance::dark}) {
        applyAppearance(look);
        widget.setAutoFillBackground(true);
        widget.setPalette(QApplication::palette());
        settle(widget);
        const int w = width > 0 ? width : widget.sizeHint().width();
        const int h = widget.hasHeightForWidth() ? widget.heightForWidth(w) : widget.sizeHint().height();
        widget.resize(w, std::max(h, widget.minimumSizeHint().height()));
        settle(widget);
        const QString path = screenshotFolder() + "/" + name + "-" + QString::fromUtf8(rawValue(look).data()) + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
        saved << path;
    }
    applyAppearance(Appearance::light);
    widget.setPalette(QApplication::palette());
    settle(widget);
    return saved;
}

}  // namespace vardel::test
