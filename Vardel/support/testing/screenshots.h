// Screenshots of widgets for people to look at, saved into the test program's screenshot folder
// (VARDEL_SCREENSHOT_DIR, which its CMakeLists.txt defines): one grab in the look installed, or
// one per look (by default the light and the dark one), named <name>-<look>.png.
#pragma once

#include "Vardel/components/appearance.h"

#include <QApplication>
#include <QDir>
#include <QLayout>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace vardel::test {

// The screenshot folder, made when missing.
inline QString screenshotDirectory() {
    const QString folder = QStringLiteral(VARDEL_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    return folder;
}

// Delivers what is posted and lays the widget out again, a few rounds.
inline void settle(QWidget& widget) {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        if (widget.layout()) widget.layout()->activate();
    }
}

// Saves widget, laid out at its current size, as <name>.png in the look installed; fails the test
// when it cannot.
inline void saveScreenshot(QWidget& widget, const QString& name) {
    const QString folder = screenshotDirectory();
    widget.ensurePolished();
    if (auto* layout = widget.layout()) layout->activate();
    const QString file = folder + "/" + name + ".png";
    EXPECT_TRUE(widget.grab().save(file)) << file.toStdString();
}

struct ScreenshotOptions {
    std::vector<Appearance> looks{Appearance::light, Appearance::dark};
    // Set: the widget is drawn on a panel-coloured backing and sized to this width (its size hint's
    // when 0) and its height for that width.
    std::optional<int> fitWidth;
    // Brings the widget up to date after a look is installed, before the grab (settle when empty).
    std::function<void(QWidget&)> refresh;
    // Brings it up to date once the light look is installed again after the grabs (refresh when empty).
    std::function<void(QWidget&)> restore;
};

// The light and the dark look on a panel-coloured backing, at the given width (the widget's own when
// 0) and its height for that width.
inline ScreenshotOptions fitted(int width = 0) {
    ScreenshotOptions options;
    options.fitWidth = width;
    return options;
}

// Installs each look in turn, brings the widget up to date and saves <name>-<look>.png; the light
// look is installed again after. Answers the files' paths.
inline QStringList saveScreenshots(QWidget& widget, const QString& name, const ScreenshotOptions& options = {}) {
    const auto refresh = options.refresh ? options.refresh : std::function<void(QWidget&)>(settle);
    const auto restore = options.restore ? options.restore : refresh;
    const QString folder = screenshotDirectory();
    QStringList saved;
    for (const Appearance look : options.looks) {
        applyAppearance(look);
        if (options.fitWidth) {
            widget.setAutoFillBackground(true);
            widget.setPalette(QApplication::palette());
        }
        refresh(widget);
        if (options.fitWidth) {
            const int w = *options.fitWidth > 0 ? *options.fitWidth : widget.sizeHint().width();
            const int h = widget.hasHeightForWidth() ? widget.heightForWidth(w) : widget.sizeHint().height();
            widget.resize(w, std::max(h, widget.minimumSizeHint().height()));
            refresh(widget);
        }
        const QString path = folder + "/" + name + "-" + QString::fromUtf8(rawValue(look).data()) + ".png";
        EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
        saved << path;
    }
    applyAppearance(Appearance::light);
    if (options.fitWidth) widget.setPalette(QApplication::palette());
    restore(widget);
    return saved;
}

}  // namespace vardel::test
