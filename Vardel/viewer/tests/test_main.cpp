// One QApplication for the whole run, in the light look, offscreen unless the caller chose a
// platform, playing through Qt Multimedia's FFmpeg backend.
#include "Vardel/components/appearance.h"
#include "Vardel/components/media_backend.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    vardel::selectMediaBackend();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    vardel::applyAppearance(vardel::Appearance::light);
    return RUN_ALL_TESTS();
}
