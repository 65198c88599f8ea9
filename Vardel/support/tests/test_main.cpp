// One QCoreApplication for the whole test run.
// glib's headers name a member "signals", which Qt defines as a keyword macro (Qt may come first,
// through a precompiled header): the macro is set aside while libvips is read.
#ifdef VARDEL_HAVE_VIPS
#pragma push_macro("signals")
#undef signals
#include <vips/vips8>
#pragma pop_macro("signals")
#endif

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef VARDEL_HAVE_VIPS
    if (VIPS_INIT(argv[0])) return 1;
#endif
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
