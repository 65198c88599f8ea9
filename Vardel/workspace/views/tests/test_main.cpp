// One QApplication for the whole run, in the light look, on the offscreen platform.
// libvips first: glib's headers name a member "signals", which Qt defines as a keyword.
#include <vips/vips8>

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
