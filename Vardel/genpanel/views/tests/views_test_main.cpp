// One QApplication for the panel's view tests, on the offscreen platform, in the light look.
// libvips first: glib's headers name a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

#include "Vardel/components/appearance.h"

#include <QApplication>
#include <QFont>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (VIPS_INIT(argv[0])) return 1;
    QApplication app(argc, argv);
    vardel::applyAppearance(vardel::Appearance::light);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    QApplication::setFont(font);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
