// The main of a test program with widgets (vardel_tests(... MAIN widgets)): one QApplication for the
// whole run, on the offscreen platform (unless the caller chose one, with CALLER_PLATFORM). The
// program's MAIN_OPTIONS add what its tests need: LIGHT the light look, FONT DejaVu Sans at 10 points
// as the application font, ACCESSIBILITY the components' accessibility, MEDIA_BACKEND Qt Multimedia's
// FFmpeg backend, VIPS libvips started first, THREADSAFE_DEATH_TESTS death tests that run the program
// again (so that the child starts without the parent's threads).
#if defined(VARDEL_HAVE_VIPS) || defined(VARDEL_TEST_MAIN_VIPS)
#define VARDEL_TEST_MAIN_STARTS_VIPS
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")
#endif

#include "Vardel/components/appearance.h"
#include "Vardel/components/component_accessibility.h"
#include "Vardel/components/media_backend.h"

#include <QApplication>
#include <QFont>

#include "Vardel/support/testing/crash_report.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
#ifdef VARDEL_TEST_MAIN_CALLER_PLATFORM
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#else
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
#ifdef VARDEL_TEST_MAIN_STARTS_VIPS
    if (VIPS_INIT(argv[0])) return 1;
#endif
#ifdef VARDEL_TEST_MAIN_MEDIA_BACKEND
    vardel::selectMediaBackend();
#endif
    ::testing::InitGoogleTest(&argc, argv);
    vardel::test::installCrashReport();
#ifdef VARDEL_TEST_MAIN_THREADSAFE_DEATH_TESTS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    QApplication app(argc, argv);
#ifdef VARDEL_TEST_MAIN_LIGHT
    vardel::applyAppearance(vardel::Appearance::light);
#endif
#ifdef VARDEL_TEST_MAIN_FONT
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(10);
    QApplication::setFont(font);
#endif
#ifdef VARDEL_TEST_MAIN_ACCESSIBILITY
    vardel::installComponentAccessibility();
#endif
    return RUN_ALL_TESTS();
}
