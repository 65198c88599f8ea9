// One QApplication for the whole run, in the light look, on the offscreen platform.
#include "Vardel/components/appearance.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vardel::applyAppearance(vardel::Appearance::light);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
