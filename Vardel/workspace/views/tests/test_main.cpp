// One QApplication for the whole run, in the light look, on the offscreen platform.
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")

#include "Vardel/components/appearance.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (VIPS_INIT(argv[0])) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    vardel::applyAppearance(vardel::Appearance::light);
    return RUN_ALL_TESTS();
}
