// The surroundings of the real program in a test: a temporary home and the environment its
// processes get, and, when a test asks, a private session bus and a display of the test's own
// (Xvfb) with the tools that drive it (xdotool) and photograph it (import).
#pragma once

#include "Vardel/shell/tests/child_process.h"
#include "Vardel/support/testing/screenshots.h"
#include "Vardel/shell/tests/temporary_home.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

namespace vardel::test {

// The program the build made.
inline QString vardelProgram() { return QStringLiteral(VARDEL_BINARY_DIR "/Vardel/vardel"); }

class ProgramSession {
public:
    // The first of the tools that is not installed; empty when all are.
    static QString missingTool(std::initializer_list<const char*> tools) {
        for (const char* tool : tools)
            if (QStandardPaths::findExecutable(tool).isEmpty()) return QString::fromLatin1(tool);
        return {};
    }

    // A private session bus for the processes started from now on; false when it did not start.
    bool startBus() {
        busAddress = bus.start();
        if (busAddress.isEmpty()) return false;
        environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        return true;
    }

    // A display of its own (1600 × 1000) for the processes started from now on, which then use
    // the window system instead of the offscreen platform; false when Xvfb gave no display.
    bool startDisplay() {
        xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                   QProcessEnvironment::systemEnvironment());
        const auto display = xvfb.waitForLine("", 15000);
        if (!display || display->isEmpty()) return false;
        environment.insert("DISPLAY", ":" + *display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
#ifdef __SANITIZE_ADDRESS__
        // On the display Qt converts video frames with OpenGL, which here is Mesa's llvmpipe: it
        // compiles its shaders at run time and registers their unwind tables with libgcc. With the
        // full malloc stacks the sanitizer run records (sanitize.sh), an allocation libgcc makes while
        // it looks up an unwind table is itself unwound and takes libgcc's lock a second time: the
        // program hangs on the first frame of a played video. Without OpenGL, frames are converted
        // on the CPU, as on the offscreen platform.
        environment.insert("QT_XCB_GL_INTEGRATION", "none");
#endif
        QDir().mkpath(screenshotDirectory());
        return true;
    }

    // Runs xdotool on the display for up to timeoutMs (not scaled): its output, trimmed, or nothing
    // when it did not end in time (it is then killed). exitCode, when given, gets its status.
    std::optional<QString> runXdotool(const QStringList& arguments, int timeoutMs, int* exitCode = nullptr) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start("xdotool", arguments);
        if (!tool.waitForFinished(timeoutMs)) {
            tool.kill();
            tool.waitForFinished(2000);
            return std::nullopt;
        }
        if (exitCode) *exitCode = tool.exitCode();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    }
    // Runs xdotool on the display; its output, trimmed. A failed run fails the test when
    // mustSucceed (a search that finds nothing is not a failure otherwise).
    QString xdotool(const QStringList& arguments, int timeoutMs = 20000, bool mustSucceed = false) {
        int status = 0;
        const auto output = runXdotool(arguments, static_cast<int>(scaledWait(timeoutMs)), &status);
        EXPECT_TRUE(output.has_value()) << arguments.join(" ").toStdString();
        if (mustSucceed && output) {
            EXPECT_EQ(status, 0) << arguments.join(" ").toStdString();
        }
        return output.value_or(QString());
    }
    // The first visible window whose name matches the pattern, waiting for it; empty when none came
    // within the time. xdotool's search gives up early with an X error when a window it looks at
    // goes away meanwhile (a sheet closing, a dialog opening on a loaded machine): searched again.
    QString findWindow(const QString& namePattern, int timeoutMs = 20000) {
        QDeadlineTimer deadline(scaledWait(timeoutMs));
        for (;;) {
            const auto left = static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1));
            const auto output = runXdotool({"search", "--sync", "--onlyvisible", "--name", namePattern}, left);
            if (!output) return {};
            const QString found = output->section('\n', 0, 0);
            if (!found.isEmpty() || deadline.hasExpired()) return found;
            QThread::msleep(100);
        }
    }

    // The whole display as <name>.png in the screenshot folder. A window that is mapped but not yet
    // painted shows a blank display (a picture of a few hundred bytes): taken again until it shows
    // something, for up to ten seconds (scaled for a sanitizer build, whose program paints later).
    void photograph(const QString& name) {
        const QString shot = screenshotDirectory() + "/" + name + ".png";
        QDeadlineTimer deadline(scaledWait(10000));
        do {
            QFile::remove(shot);
            QProcess screenshot;
            screenshot.setProcessEnvironment(environment);
            screenshot.start("import", {"-window", "root", shot});
            ASSERT_TRUE(screenshot.waitForFinished(20000));
            EXPECT_EQ(screenshot.exitCode(), 0);
            if (QFile(shot).size() > 1000) return;
            QThread::msleep(200);
        } while (!deadline.hasExpired());
        EXPECT_GT(QFile(shot).size(), 1000) << name.toStdString() << ": the display stayed blank";
    }

    TemporaryHome home;
    // Offscreen and without a session bus until a display or a bus is started.
    QProcessEnvironment environment = home.environment();
    Child xvfb;
    PrivateBus bus;
    QString busAddress;
};

}  // namespace vardel::test
