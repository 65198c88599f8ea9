// The real program as separate processes: a second launch hands its folder to the first over a
// private session bus, or over the socket where there is no bus; requests that name nothing
// usable fail; a lock left by a killed launch is taken over; and under Xvfb the start window
// appears, is photographed, and SIGTERM ends the program with status 0 and the lock released.
#include "Vardel/shell/tests/child_process.h"
#include "Vardel/shell/tests/screenshots.h"
#include "Vardel/shell/tests/temporary_home.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

const QString program = QStringLiteral(VARDEL_BINARY_DIR "/Vardel/vardel");

class VardelProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
        fs::create_directories(home.root() / "work" / "Renders");
    }

    QString path(const char* sub) const { return home.path(sub); }
    QString lockFile() const { return path("data") + "/Vardel/Vardel.lock"; }
    bool lockIsFree() const {
        QLockFile lock(lockFile());
        lock.setStaleLockTime(0);
        return lock.tryLock(0);
    }

    // A private session bus for this test.
    void startBus() {
        busAddress = bus.start();
        ASSERT_FALSE(busAddress.isEmpty()) << "dbus-daemon gave no address";
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    }
    bool nameIsOwnedOnBus() {
        auto connection = QDBusConnection::connectToBus(busAddress, "vardel-process-test");
        const bool owned = connection.isConnected() && connection.interface()->isServiceRegistered("com.quorvane.Vardel");
        QDBusConnection::disconnectFromBus("vardel-process-test");
        return owned;
    }

    // Starts the first launch and waits for its start window.
    void startFirst(Child& first) {
        first.start(program, {"--report-startup"}, environment);
        ASSERT_TRUE(first.waitForLine("vardel: window projectPicker")) << first.seen.join("\n").toStdString();
        ASSERT_TRUE(first.waitForLine("vardel: first window painted")) << first.seen.join("\n").toStdString();
    }
    std::optional<int> secondLaunch(const QStringList& arguments) {
        Child second;
        second.start(program, arguments, environment, path("work"));
        return second.waitForExit(30000);
    }
    void quitWithSigterm(Child& first) {
        first.signal(SIGTERM);
        EXPECT_EQ(first.waitForExit(30000), 0);
        EXPECT_TRUE(lockIsFree());
        EXPECT_FALSE(QFile::exists(path("runtime") + "/Vardel/instance.socket"));
    }

    test::TemporaryHome home;
    // No session bus unless a test starts one.
    QProcessEnvironment environment = home.environment();
    test::PrivateBus bus;
    QString busAddress;
};

TEST_F(VardelProcessTest, ASecondLaunchHandsItsFolderOverTheSessionBusAndEnds) {
    if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    startBus();
    Child first;
    startFirst(first);
    EXPECT_TRUE(nameIsOwnedOnBus());
    EXPECT_FALSE(lockIsFree());
    // A relative path, as typed in a terminal in the folder above.
    EXPECT_EQ(secondLaunch({"Renders"}), 0);
    const auto window = first.waitForLine("vardel: window mainApp-");
    ASSERT_TRUE(window) << first.seen.join("\n").toStdString();
    // Asking again only brings that window forward.
    EXPECT_EQ(secondLaunch({"Renders/."}), 0);
    EXPECT_EQ(secondLaunch({}), 0);  // no folder: the program just comes forward
    quitWithSigterm(first);
    EXPECT_EQ(first.seen.filter("vardel: window mainApp-").size(), 1);
    EXPECT_FALSE(nameIsOwnedOnBus());
}

TEST_F(VardelProcessTest, WithoutABusTheSocketCarriesTheRequest) {
    Child first;
    startFirst(first);
    EXPECT_TRUE(QFile::exists(path("runtime") + "/Vardel/instance.socket"));
    EXPECT_EQ(QFile::permissions(path("runtime") + "/Vardel") & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(secondLaunch({path("work") + "/Renders"}), 0);
    ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.seen.join("\n").toStdString();
    quitWithSigterm(first);
}

TEST_F(VardelProcessTest, RequestsThatNameNothingUsableFail) {
    Child first;
    startFirst(first);
    EXPECT_EQ(secondLaunch({"missing-folder"}), 1);
    EXPECT_EQ(secondLaunch({"http://example.com/a.png"}), 1);
    EXPECT_EQ(secondLaunch({"--no-such-option"}), 1);
    EXPECT_FALSE(first.waitForLine("vardel: window mainApp-", 500));
    quitWithSigterm(first);
}

TEST_F(VardelProcessTest, ALockLeftByAKilledLaunchIsTakenOver) {
    {
        Child first;
        startFirst(first);
        first.signal(SIGKILL);
        first.waitForExit();
    }
    EXPECT_TRUE(QFile::exists(lockFile()));
    Child next;
    startFirst(next);  // it became the first launch itself
    EXPECT_EQ(secondLaunch({"Renders"}), 0);
    ASSERT_TRUE(next.waitForLine("vardel: window mainApp-")) << next.seen.join("\n").toStdString();
    quitWithSigterm(next);
}

TEST_F(VardelProcessTest, UnderXvfbTheWindowAppearsAndSigtermEndsTheProgram) {
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
    Child xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
               QProcessEnvironment::systemEnvironment());
    const auto display = xvfb.waitForLine("", 15000);
    ASSERT_TRUE(display && !display->isEmpty());
    environment.insert("DISPLAY", ":" + *display);
    environment.insert("QT_QPA_PLATFORM", "xcb");

    Child first;
    startFirst(first);
    // The window is there for the window system, not only for the program.
    QProcess search;
    search.setProcessEnvironment(environment);
    search.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Vardel$"});
    ASSERT_TRUE(search.waitForFinished(20000));
    const QString windowId = QString::fromUtf8(search.readAllStandardOutput()).trimmed();
    EXPECT_FALSE(windowId.isEmpty());
    QProcess geometry;
    geometry.setProcessEnvironment(environment);
    geometry.start("xdotool", {"getwindowgeometry", windowId.section('\n', 0, 0)});
    ASSERT_TRUE(geometry.waitForFinished(10000));
    EXPECT_TRUE(QString::fromUtf8(geometry.readAllStandardOutput()).contains("900x650"));

    QDir().mkpath(test::screenshotDirectory());
    const auto photograph = [&](const QString& name) {
        const QString shot = test::screenshotDirectory() + "/" + name + ".png";
        QFile::remove(shot);
        QProcess screenshot;
        screenshot.setProcessEnvironment(environment);
        screenshot.start("import", {"-window", "root", shot});
        ASSERT_TRUE(screenshot.waitForFinished(20000));
        EXPECT_EQ(screenshot.exitCode(), 0);
        EXPECT_GT(QFile(shot).size(), 1000);
    };
    const auto xdotool = [&](const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start("xdotool", arguments);
        EXPECT_TRUE(tool.waitForFinished(20000));
        EXPECT_EQ(tool.exitCode(), 0) << arguments.join(" ").toStdString();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    };
    photograph("xvfb-start-window");

    // Ctrl+O in the start window, then the folder typed into the chooser, as a user would.
    xdotool({"windowfocus", "--sync", windowId.section('\n', 0, 0)});
    xdotool({"key", "--clearmodifiers", "ctrl+o"});
    const QString chooser = xdotool({"search", "--sync", "--onlyvisible", "--name", "^Select a folder"});
    ASSERT_FALSE(chooser.isEmpty());
    photograph("xvfb-folder-chooser");
    xdotool({"windowfocus", "--sync", chooser.section('\n', 0, 0)});
    xdotool({"type", "--delay", "20", path("work") + "/Renders"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.seen.join("\n").toStdString();
    EXPECT_FALSE(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Renders$"}).isEmpty());
    // The new window's first frame reaches the X server a moment after it is mapped.
    QThread::msleep(700);
    photograph("xvfb-project-window");
    quitWithSigterm(first);
}

}  // namespace
}  // namespace vardel
