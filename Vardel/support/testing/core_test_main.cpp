// The main of a test program without widgets (vardel_tests(... MAIN core)): one QCoreApplication
// (a QGuiApplication with the GUI option, for programs that decode images through Qt's readers)
// for the whole run, on the offscreen platform. A program that reads images through libvips
// (VARDEL_HAVE_VIPS, or the VIPS option) starts it first.
#if defined(VARDEL_HAVE_VIPS) || defined(VARDEL_TEST_MAIN_VIPS)
#define VARDEL_TEST_MAIN_STARTS_VIPS
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")
#endif

#ifdef VARDEL_TEST_MAIN_GUI
#include <QGuiApplication>
#else
#include <QCoreApplication>
#endif

#include "Vardel/support/testing/crash_report.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef VARDEL_TEST_MAIN_STARTS_VIPS
    if (VIPS_INIT(argv[0])) return 1;
#endif
#ifdef VARDEL_TEST_MAIN_GUI
    QGuiApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    vardel::test::installCrashReport();
    return RUN_ALL_TESTS();
}
