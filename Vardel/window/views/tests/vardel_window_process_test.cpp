// The real program under Xvfb with a private session bus and a temporary home: a folder of 200
// generated images given on the command line opens in a project window that shows the first
// scan and its result; the folder renamed away while the window is open brings the "Folder Not
// Found" sheet; an empty folder shows the empty state. Each state is photographed for people to
// look at.
#include "Vardel/shell/tests/child_process.h"
#include "Vardel/shell/tests/screenshots.h"
#include "Vardel/shell/tests/temporary_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

const QString program = QStringLiteral(VARDEL_BINARY_DIR "/Vardel/vardel");

class ProjectWindowProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
        if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                   QProcessEnvironment::systemEnvironment());
        const auto display = xvfb.waitForLine("", 15000);
        ASSERT_TRUE(display && !display->isEmpty());
        environment.insert("DISPLAY", ":" + *display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        const QString address = bus.start();
        ASSERT_FALSE(address.isEmpty());
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        QDir().mkpath(test::screenshotDirectory());
    }

    // Images of a few sizes and colours, a quarter of them in subfolders.
    static void writeImages(const fs::path& folder, int count) {
        QRandomGenerator random(7);
        for (int i = 0; i < count; ++i) {
            const fs::path sub = i % 4 == 3 ? folder / ("set " + std::to_string(i % 3)) : folder;
            fs::create_directories(sub);
            QImage image(320 + (i % 5) * 64, 240 + (i % 3) * 48, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
            QPainter p(&image);
            for (int k = 0; k < 12; ++k)
                p.fillRect(random.bounded(image.width()), random.bounded(image.height()), 40, 40,
                           QColor::fromHsv(random.bounded(360), 200, 230));
            p.end();
            ASSERT_TRUE(image.save(QString::fromStdString((sub / ("render-" + std::to_string(i) + ".png")).string())));
        }
    }

    // A photograph of the screen. A screen of one colour (a window mapped but not painted yet, on a
    // busy machine) compresses to a few hundred bytes: it is taken again, for up to ten seconds.
    void photograph(const QString& name) {
        const QString shot = test::screenshotDirectory() + "/" + name + ".png";
        for (int attempt = 0; attempt < 20; ++attempt) {
            QFile::remove(shot);
            QProcess screenshot;
            screenshot.setProcessEnvironment(environment);
            screenshot.start("import", {"-window", "root", shot});
            ASSERT_TRUE(screenshot.waitForFinished(20000));
            ASSERT_EQ(screenshot.exitCode(), 0);
            if (QFile(shot).size() > 1000) break;
            QThread::msleep(500);
        }
        EXPECT_GT(QFile(shot).size(), 1000) << name.toStdString() << ": the screen shows nothing";
    }
    QString xdotool(const QStringList& arguments, int timeoutMs = 20000) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start("xdotool", arguments);
        EXPECT_TRUE(tool.waitForFinished(timeoutMs));
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }

    test::TemporaryHome home;
    QProcessEnvironment environment = home.environment();
    Child xvfb;
    test::PrivateBus bus;
};

TEST_F(ProjectWindowProcessTest, FolderOnTheCommandLineOpensScansAndLosesItsFolder) {
    const fs::path folder = home.root() / "work" / "Renders";
    writeImages(folder, 200);
    const fs::path empty = home.root() / "work" / "Nothing Yet";
    fs::create_directories(empty);

    Child vardel;
    vardel.start(program, {"--report-startup", QString::fromStdString(folder.string())}, environment);
    ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.seen.join("\n").toStdString();
    EXPECT_FALSE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Renders"}).isEmpty());
    // The first scan, then its result: photographs at intervals through both.
    for (int i = 0; i < 8; ++i) {
        photograph(QStringLiteral("process-scan-%1").arg(i));
        QThread::msleep(i < 4 ? 50 : 500);
    }

    // The folder moved away while the window is open (a rename inside its parent folder is
    // followed by the project's bookmark, so it goes to another folder).
    fs::create_directories(home.root() / "elsewhere");
    fs::rename(folder, home.root() / "elsewhere" / "Renders");
    const QString sheet = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Folder Not Found$"}, 30000);
    EXPECT_FALSE(sheet.isEmpty()) << "no Folder Not Found sheet";
    QThread::msleep(700);
    photograph("process-folder-not-found");

    // An empty folder handed to the running program opens in a window of its own.
    Child second;
    second.start(program, {QString::fromStdString(empty.string())}, environment);
    EXPECT_EQ(second.waitForExit(30000), 0);
    ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.seen.join("\n").toStdString();
    EXPECT_FALSE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Nothing Yet"}).isEmpty());
    QThread::msleep(2500);
    photograph("process-empty");

    vardel.signal(SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0);
}

}  // namespace
}  // namespace vardel
