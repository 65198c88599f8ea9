#pragma once

// Helpers of the widget tests: grabs of a widget in a given look, saved as <name>-<look>.png into the
// program's screenshot folder (VARDEL_SCREENSHOT_DIR), looks to paint in, contrast ratios.

#include "Vardel/components/appearance.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace vardel::component_test {

// Saves the widget's grab as "<name>-<look>.png" in the screenshot folder of the build; returns
// the grab.
inline QImage saveScreenshot(QWidget& widget, const QString& name, Appearance appearance) {
    QDir().mkpath(QStringLiteral(VARDEL_SCREENSHOT_DIR));
    const QImage image = widget.grab().toImage();
    const QString path = QStringLiteral(VARDEL_SCREENSHOT_DIR "/%1-%2.png")
                             .arg(name, QString::fromUtf8(rawValue(appearance).data()));
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    return image;
}

// Installs a look for the scope and restores the light one afterwards.
class ScopedAppearance {
public:
    explicit ScopedAppearance(Appearance appearance) { install(appearance); }
    ~ScopedAppearance() { install(Appearance::light); }
    // The palette reaches existing widgets through posted events: deliver them at once.
    static void install(Appearance appearance) {
        applyAppearance(appearance);
        QCoreApplication::processEvents();
    }
    ScopedAppearance(const ScopedAppearance&) = delete;
    ScopedAppearance& operator=(const ScopedAppearance&) = delete;
};

// Saves the widget in the light look and then in the dark one, letting `settle` deliver what the
// change of look posts before each dark grab and after the light look is back.
inline void saveLightAndDark(QWidget& widget, const QString& name, const std::function<void()>& settle) {
    saveScreenshot(widget, name, Appearance::light);
    {
        ScopedAppearance dark(Appearance::dark);
        settle();
        saveScreenshot(widget, name, Appearance::dark);
    }
    settle();
}

// WCAG contrast ratio of two opaque colours.
inline double contrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace vardel::component_test
