// The real program under Xvfb with a private session bus and a temporary home: a folder of 200
// generated images given on the command line opens in a project window that shows the first
// scan and its result; the folder renamed away while the window is open brings the "Folder Not
// Found" sheet; an empty folder shows the empty state; the menus open from the keyboard and a
// rating chosen in them reaches the library. Each state is photographed for people to look at.
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/shell/tests/program_session.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

const QString program = test::vardelProgram();

class ProjectWindowProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString missing = test::ProgramSession::missingTool({"Xvfb", "xdotool", "import", "dbus-daemon"});
            !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed";
        if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
        ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
        ASSERT_TRUE(session.startDisplay());
        ASSERT_TRUE(session.startBus());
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

    test::ProgramSession session;
};

TEST_F(ProjectWindowProcessTest, FolderOnTheCommandLineOpensScansAndLosesItsFolder) {
    const fs::path folder = session.home.root() / "work" / "Renders";
    writeImages(folder, 200);
    const fs::path empty = session.home.root() / "work" / "Nothing Yet";
    fs::create_directories(empty);

    Child vardel;
    vardel.start(program, {"--report-startup", QString::fromStdString(folder.string())}, session.environment);
    ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.describe();
    EXPECT_FALSE(session.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Renders"}).isEmpty());
    // The first scan, then its result: photographs at intervals through both.
    for (int i = 0; i < 8; ++i) {
        session.photograph(QStringLiteral("process-scan-%1").arg(i));
        QThread::msleep(i < 4 ? 50 : 500);
    }

    // The folder moved away while the window is open (a rename inside its parent folder is
    // followed by the project's bookmark, so it goes to another folder).
    fs::create_directories(session.home.root() / "elsewhere");
    fs::rename(folder, session.home.root() / "elsewhere" / "Renders");
    const QString sheet = session.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Folder Not Found$"}, 30000);
    EXPECT_FALSE(sheet.isEmpty()) << "no Folder Not Found sheet";
    QThread::msleep(700);
    session.photograph("process-folder-not-found");

    // An empty folder handed to the running program opens in a window of its own.
    Child second;
    second.start(program, {QString::fromStdString(empty.string())}, session.environment);
    EXPECT_EQ(second.waitForExit(30000), 0) << second.describe();
    ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.describe();
    EXPECT_FALSE(session.xdotool({"search", "--sync", "--onlyvisible", "--name", "^Nothing Yet"}).isEmpty());
    QThread::msleep(2500);
    session.photograph("process-empty");

    vardel.signal(SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
}

TEST_F(ProjectWindowProcessTest, MenusOpenFromTheKeyboardAndTheirRatingReachesTheLibrary) {
    const fs::path folder = session.home.root() / "work" / "Renders";
    writeImages(folder, 12);
    Child vardel;
    vardel.start(program, {"--report-startup", QString::fromStdString(folder.string())}, session.environment);
    ASSERT_TRUE(vardel.waitForLine("vardel: window mainApp-")) << vardel.describe();
    const QString window = session.findWindow("^Renders");
    ASSERT_FALSE(window.isEmpty());
    // The library as the program keeps it, read beside it.
    const auto count = [&](const char* sql) -> std::int64_t {
        if (!fs::exists(session.home.store())) return -1;
        try {
            SqliteConnection library(session.home.store().string(), SqliteOpenOptions{true, false, false});
            return library.scalarInt(sql);
        } catch (const std::exception&) {
            return -1;
        }
    };
    const auto waitFor = [&](const char* sql, std::int64_t expected) {
        QElapsedTimer timer;
        timer.start();
        while (count(sql) != expected && timer.elapsed() < test::scaledWait(30000)) QThread::msleep(100);
        return count(sql) == expected;
    };
    // The first scan has its twelve records; the grid shows them a moment later (later in a
    // sanitizer build: a click on the empty state there opens the folder chooser instead).
    ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM media", 12));
    QThread::msleep(static_cast<unsigned long>(test::scaledWait(700)));
    session.xdotool({"windowfocus", "--sync", window}, 20000, true);
    // A click on the first tile puts the keyboard into the grid; Ctrl+A selects everything.
    session.xdotool({"mousemove", "--window", window, "330", "170", "click", "1"}, 20000, true);
    session.xdotool({"key", "--clearmodifiers", "ctrl+a"}, 20000, true);
    QThread::msleep(300);
    session.photograph("xvfb-menus-selection");

    // Alt+M opens the Media menu on its first item; Down skips the disabled "Copy Prompt" to
    // "Rating", Right opens it on "None", Down reaches five stars.
    session.xdotool({"key", "--clearmodifiers", "alt+m"}, 20000, true);
    QThread::msleep(400);
    session.photograph("xvfb-menus-media");
    for (const char* key : {"Down", "Right", "Down"}) {
        session.xdotool({"key", key}, 20000, true);
        QThread::msleep(200);
    }
    session.photograph("xvfb-menus-rating");
    session.xdotool({"key", "Return"}, 20000, true);
    // The nine images the grid shows (those of the folder itself, not of its subfolders) get five
    // stars, and only they.
    EXPECT_TRUE(waitFor("SELECT COUNT(*) FROM media WHERE rating = 5 AND relativePath NOT LIKE '%/%'", 9));
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating <> 0"), 9);
    QThread::msleep(300);
    session.photograph("xvfb-menus-rated");

    // Alt+V opens the View menu; its key for the filters opens the panel.
    session.xdotool({"key", "--clearmodifiers", "alt+v"}, 20000, true);
    QThread::msleep(400);
    session.photograph("xvfb-menus-view");
    session.xdotool({"key", "Escape"}, 20000, true);
    session.xdotool({"key", "--clearmodifiers", "ctrl+alt+f"}, 20000, true);
    QThread::msleep(700);
    session.photograph("xvfb-menus-filters");

    vardel.signal(SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating = 5"), 9);
    // The window kept the panel that the key opened.
    QFile settings(session.home.path("config") + "/Vardel/Vardel.json");
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(settings.readAll()).object();
    QStringList panels;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.key().startsWith("activePanel.")) panels << it.value().toString();
    EXPECT_EQ(panels, QStringList{"filters"});
}

}  // namespace
}  // namespace vardel
