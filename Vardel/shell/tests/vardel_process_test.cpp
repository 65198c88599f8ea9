// The real program as separate processes: a second launch hands its folder to the first over a
// private session bus, or over the socket where there is no bus; requests that name nothing
// usable fail; a lock left by a killed launch is taken over; and under Xvfb the start window
// appears, is photographed, and SIGTERM ends the program with status 0 and the lock released.
#include "Vardel/shell/tests/program_session.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

const QString program = test::vardelProgram();

class VardelProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
        fs::create_directories(session.home.root() / "work" / "Renders");
    }

    QString path(const char* sub) const { return session.home.path(sub); }
    QString lockFile() const { return path("data") + "/Vardel/Vardel.lock"; }
    bool lockIsFree() const {
        QLockFile lock(lockFile());
        lock.setStaleLockTime(0);
        return lock.tryLock(0);
    }

    bool nameIsOwnedOnBus() {
        auto connection = QDBusConnection::connectToBus(session.busAddress, "vardel-process-test");
        const bool owned = connection.isConnected() && connection.interface()->isServiceRegistered("com.quorvane.Vardel");
        QDBusConnection::disconnectFromBus("vardel-process-test");
        return owned;
    }

    // Starts the first launch and waits for its start window.
    void startFirst(Child& first) {
        first.start(program, {"--report-startup"}, session.environment);
        ASSERT_TRUE(first.waitForLine("vardel: window projectPicker")) << first.describe();
        ASSERT_TRUE(first.waitForLine("vardel: first window painted")) << first.describe();
    }
    std::optional<int> secondLaunch(const QStringList& arguments) {
        Child second;
        second.start(program, arguments, session.environment, path("work"));
        return second.waitForExit(30000);
    }
    void quitWithSigterm(Child& first) {
        first.signal(SIGTERM);
        EXPECT_EQ(first.waitForExit(30000), 0) << first.describe();
        EXPECT_TRUE(lockIsFree());
        EXPECT_FALSE(QFile::exists(path("runtime") + "/Vardel/instance.socket"));
    }

    // No session bus and no display unless a test starts one.
    test::ProgramSession session;
};

TEST_F(VardelProcessTest, ASecondLaunchHandsItsFolderOverTheSessionBusAndEnds) {
    if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(session.startBus()) << "dbus-daemon gave no address";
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
    EXPECT_EQ(secondLaunch({"missing-folder"}), 1);  // refused over the bus too
    quitWithSigterm(first);
    EXPECT_EQ(first.seen.filter("vardel: window mainApp-").size(), 1);
    EXPECT_FALSE(nameIsOwnedOnBus());
}

// Launches that arrive together, while the windows of the first ones are still opening, are all
// served; and SIGTERM right after, with the new windows still loading, ends the program.
TEST_F(VardelProcessTest, HandOversArrivingTogetherAreAllServedAndSigtermThenEndsTheProgram) {
    if (const auto why = test::PrivateBus::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(session.startBus()) << "dbus-daemon gave no address";
    const QStringList folders{"North", "South", "East"};
    for (const QString& folder : folders) fs::create_directories((path("work") + "/" + folder).toStdString());
    Child first;
    startFirst(first);
    std::vector<std::unique_ptr<Child>> later;
    for (const QString& folder : folders)
        for (const QStringList& arguments : {QStringList{folder}, QStringList{folder + "/."}, QStringList{}}) {
            later.push_back(std::make_unique<Child>());
            later.back()->start(program, arguments, session.environment, path("work"));
        }
    for (auto& launch : later) EXPECT_EQ(launch->waitForExit(30000), 0) << launch->describe();
    for (qsizetype windows = 0; windows < folders.size(); ++windows)
        ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.describe();
    quitWithSigterm(first);
}

TEST_F(VardelProcessTest, WithoutABusTheSocketCarriesTheRequest) {
    Child first;
    startFirst(first);
    EXPECT_TRUE(QFile::exists(path("runtime") + "/Vardel/instance.socket"));
    EXPECT_EQ(QFile::permissions(path("runtime") + "/Vardel") & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(secondLaunch({path("work") + "/Renders"}), 0);
    ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.describe();
    quitWithSigterm(first);
}

// A signal meant for a program that has already ended goes nowhere: an ended process's id reads 0,
// and kill(0, …) would reach every process of the test's group, the test runner included. SIGURG is
// ignored by default, so a fault here shows in this process's count without ending any other.
std::atomic<int> urgentSignals{0};
TEST(ChildProcessTest, ASignalToAnEndedProgramReachesNoOne) {
    struct sigaction counting {}, before {};
    counting.sa_handler = [](int) { urgentSignals.fetch_add(1); };
    ASSERT_EQ(::sigaction(SIGURG, &counting, &before), 0);
    Child ended;
    ended.start("true", {}, QProcessEnvironment::systemEnvironment());
    ASSERT_EQ(ended.waitForExit(), 0);
    ended.signal(SIGURG);
    ::sigaction(SIGURG, &before, nullptr);
    EXPECT_EQ(urgentSignals.load(), 0);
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
    ASSERT_TRUE(next.waitForLine("vardel: window mainApp-")) << next.describe();
    quitWithSigterm(next);
}

TEST_F(VardelProcessTest, ASettingsLockLeftByAKilledLaunchDoesNotHoldTheNextOne) {
    // What a launch killed while it took the settings file's lock leaves behind: an empty lock.
    ASSERT_TRUE(QDir().mkpath(path("config") + "/Vardel"));
    QFile lock(path("config") + "/Vardel/Vardel.json.lock");
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    Child first;
    startFirst(first);
    EXPECT_EQ(secondLaunch({"Renders"}), 0);
    ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.describe();
    quitWithSigterm(first);
}

TEST_F(VardelProcessTest, UnderXvfbTheWindowAppearsAndSigtermEndsTheProgram) {
    if (const QString missing = test::ProgramSession::missingTool({"Xvfb", "xdotool", "import"}); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << " is not installed";
    ASSERT_TRUE(session.startDisplay());

    Child first;
    startFirst(first);
    // The window is there for the window system, not only for the program.
    const QString windowId = session.findWindow("^Vardel$");
    ASSERT_FALSE(windowId.isEmpty());
    EXPECT_TRUE(session.xdotool({"getwindowgeometry", windowId}).contains("900x650"));
    session.photograph("xvfb-start-window");

    // Ctrl+O in the start window, then the folder typed into the chooser, as a user would.
    session.xdotool({"windowfocus", "--sync", windowId}, 20000, true);
    session.xdotool({"key", "--clearmodifiers", "ctrl+o"}, 20000, true);
    const QString chooser = session.findWindow("^Select a folder");
    ASSERT_FALSE(chooser.isEmpty());
    session.photograph("xvfb-folder-chooser");
    session.xdotool({"windowfocus", "--sync", chooser}, 20000, true);
    session.xdotool({"type", "--delay", "20", path("work") + "/Renders"}, 20000, true);
    session.xdotool({"key", "Return"}, 20000, true);
    ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.describe();
    EXPECT_FALSE(session.findWindow("^Renders$").isEmpty());
    // The new window's first frame reaches the X server a moment after it is mapped.
    QThread::msleep(700);
    session.photograph("xvfb-project-window");
    quitWithSigterm(first);
}

// A library folder that cannot be written (here a read-only bind mount of it) is no other instance:
// the program starts at once and shows why its library cannot be opened, naming the folder.
TEST_F(VardelProcessTest, AReadOnlyLibraryFolderShowsTheLoadFailureAtOnce) {
    const std::string folder = (path("data") + "/Vardel").toStdString();
    fs::create_directories(folder);
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder};
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "the bind mount cannot be made read-only: " << std::strerror(errno);

    Child first;
    first.start(program, {"--report-startup"}, session.environment);
    ASSERT_TRUE(first.waitForLine("vardel: first window painted", 8000)) << first.seen.join("\n").toStdString();
    EXPECT_EQ(first.process.state(), QProcess::Running);
    const QString log = QString::fromUtf8(first.process.readAllStandardError());
    EXPECT_FALSE(log.contains("already running")) << log.toStdString();
    EXPECT_TRUE(log.contains("Failed to load persistent store")) << log.toStdString();
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(30000), 0);
}

// A video double-clicked in the grid plays in the viewer: the program itself picks Qt Multimedia's
// FFmpeg backend (the environment here names none), and the program is still running seconds later.
TEST_F(VardelProcessTest, UnderXvfbAVideoDoubleClickedInTheGridPlays) {
    if (const QString missing = test::ProgramSession::missingTool({"Xvfb", "xdotool", "import", "ffmpeg"});
        !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString() << " is not installed";
    ASSERT_FALSE(session.environment.contains("QT_MEDIA_BACKEND"));
    const QString clips = path("work") + "/Clips";
    ASSERT_TRUE(QDir().mkpath(clips));
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=320x240:rate=8",
                            clips + "/clip.mp4"});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    ASSERT_TRUE(session.startDisplay());

    Child first;
    first.start(program, {"--report-startup", clips}, session.environment);
    ASSERT_TRUE(first.waitForLine("vardel: window mainApp-")) << first.describe();
    const QString windowId = session.findWindow("^Clips$");
    ASSERT_FALSE(windowId.isEmpty());
    QThread::msleep(1500);  // the scan and the tile's thumbnail
    session.photograph("xvfb-video-grid");
    // The first tile of the grid, right of the sidebar, near the top.
    session.xdotool({"mousemove", "--window", windowId, "449", "173"}, 20000, true);
    session.xdotool({"click", "--repeat", "2", "--delay", "80", "1"}, 20000, true);
    QThread::msleep(3000);
    EXPECT_EQ(first.process.state(), QProcess::Running) << first.seen.join("\n").toStdString();
    session.photograph("xvfb-video-playing");
    quitWithSigterm(first);
}

}  // namespace
}  // namespace vardel
