// The program's icon: the installed theme's when a theme has it, else the program's own copy, and
// every window gets it once the identity is applied; the version and usage the command line shows.
#include "Vardel/shell/application_identity.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vardel {
namespace {
namespace application_identity_test {

// An icon theme folder with one theme, "hicolor", holding the application's icon as a 48-pixel PNG
// of one colour.
void writeHicolorTheme(const QString& root, const QColor& colour) {
    QDir(root).mkpath(QStringLiteral("hicolor/48x48/apps"));
    QFile index(root + QStringLiteral("/hicolor/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
    index.close();
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(root + QStringLiteral("/hicolor/48x48/apps/com.quorvane.Vardel.png")));
}

class ApplicationIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Made once first, so that its search paths are the ones changed below.
        (void)applicationIcon();
        searchPaths_ = QIcon::themeSearchPaths();
        themeName_ = QIcon::themeName();
        fallbackName_ = QIcon::fallbackThemeName();
    }
    void TearDown() override {
        QIcon::setThemeSearchPaths(searchPaths_);
        QIcon::setThemeName(themeName_);
        QIcon::setFallbackThemeName(fallbackName_);
        QApplication::setWindowIcon(QIcon());
    }

    static QColor centreColour(const QIcon& icon) {
        const QImage image = icon.pixmap(48, 48).toImage();
        return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
    }
    static QColor edgeColour(const QIcon& icon) {
        // Inside the icon's rounded square, left of its pictures: the square's own dark blue.
        const QImage image = icon.pixmap(64, 64).toImage();
        return image.isNull() ? QColor() : image.pixelColor(8, 40);
    }

    QStringList searchPaths_;
    QString themeName_;
    QString fallbackName_;
};

TEST_F(ApplicationIdentityTest, TheInstalledThemeIconWinsAndTheProgramsOwnCopyStandsInWithoutIt) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    QIcon::setThemeSearchPaths({empty.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QIcon builtIn = applicationIcon();
    ASSERT_FALSE(builtIn.isNull()) << "no theme has the icon, and the program's own copy did not load";
    EXPECT_EQ(edgeColour(builtIn), QColor(0x2b, 0x3a, 0x55)) << "the program's own icon is not the one drawn";

    QTemporaryDir theme;
    ASSERT_TRUE(theme.isValid());
    writeHicolorTheme(theme.path(), QColor(200, 10, 20));
    QIcon::setThemeSearchPaths({theme.path()});
    EXPECT_EQ(centreColour(applicationIcon()), QColor(200, 10, 20)) << "the installed theme's icon was not taken";
}

TEST_F(ApplicationIdentityTest, EveryWindowGetsTheIconAndTheAboutBoxAVersion) {
    QTemporaryDir theme;
    ASSERT_TRUE(theme.isValid());
    writeHicolorTheme(theme.path(), QColor(10, 200, 20));
    QIcon::setThemeSearchPaths({theme.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));
    applyApplicationIdentity();
    EXPECT_EQ(centreColour(QApplication::windowIcon()), QColor(10, 200, 20));
    EXPECT_EQ(QApplication::applicationName(), "Vardel");
    EXPECT_EQ(QApplication::organizationName(), "Vardel") << "the settings' place would move";
    EXPECT_EQ(QApplication::desktopFileName(), "com.quorvane.Vardel");
    const QString version = QApplication::applicationVersion();
    EXPECT_EQ(version, applicationVersion());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+$")).match(version).hasMatch())
        << version.toStdString();
}

TEST(ApplicationUsageTest, NamesEveryOptionTheProgramTakes) {
    const QString usage = commandLineUsage();
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage: vardel "))) << usage.toStdString();
    for (const char* option : {"--help", "-h,", "--version", "--report-startup", "vardel(1)"})
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
    for (const QString& line : usage.split(QLatin1Char('\n')))
        EXPECT_LE(line.size(), 100) << "a line too long for a terminal: " << line.toStdString();
}

}  // namespace application_identity_test
}  // namespace
}  // namespace vardel
