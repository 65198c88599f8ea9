// One QCoreApplication for the whole test run.
// libvips first: glib's headers name a member "signals", which Qt defines as a keyword.
#ifdef VARDEL_HAVE_VIPS
#include <vips/vips8>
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
