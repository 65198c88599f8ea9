// One QApplication for the view tests, on the offscreen platform, in the light look.
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")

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
