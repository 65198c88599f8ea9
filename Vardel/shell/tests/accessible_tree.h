// What the real program shows, read and pressed through the desktop's accessibility bus (AT-SPI)
// of a session's private bus: the texts of its shown objects (labels, buttons, menu items, editors),
// presses of its buttons and menu items and clicks on its other objects, by name. A test then checks the words a user reads
// instead of only photographing them. The client is accessible_tree.py (Debian's python3 with
// python3-pyatspi); the bus is at-spi's own, which the private session bus starts on demand.
#pragma once

#include "Vardel/shell/tests/program_session.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <optional>
#include <string>
#include <vector>

namespace vardel::test {

class AccessibleTree {
public:
    // Why the accessibility bus cannot be used here, or nothing.
    static std::optional<std::string> unavailable() {
        if (!QFile::exists(QStringLiteral("/usr/libexec/at-spi-bus-launcher")))
            return "at-spi2-core is not installed (no /usr/libexec/at-spi-bus-launcher)";
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyatspi")});
        if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
            return "python3-pyatspi is not installed";
        return std::nullopt;
    }

    // The session's private bus, started in the session's own environment (its home, runtime folder
    // and display, where at-spi keeps its bus), with Qt's accessibility on for the programs started
    // from now on. False when the bus did not start.
    static bool startBus(ProgramSession& session) {
        session.busAddress = startDaemon(session);
        if (session.busAddress.isEmpty()) return false;
        session.environment.insert("DBUS_SESSION_BUS_ADDRESS", session.busAddress);
        session.environment.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        return true;
    }

    explicit AccessibleTree(ProgramSession& session) : session_(session) {}

    // Every shown object of the program with that process id, a line each: role, name and text
    // separated by tabs. Empty while the program is not (yet) on the accessibility bus.
    QStringList lines(qint64 pid) {
        const auto out = run({QStringLiteral("dump"), QString::number(pid)});
        if (!out || out->first != 0) return {};
        return out->second.split('\n', Qt::SkipEmptyParts);
    }
    // The lines that contain fragment.
    QStringList containing(qint64 pid, const QString& fragment) { return lines(pid).filter(fragment); }
    // Waits until some shown object's line contains fragment; the lines last read otherwise.
    bool waitFor(qint64 pid, const QString& fragment, int timeoutMs, QStringList* last = nullptr) {
        QDeadlineTimer deadline(scaledWait(timeoutMs));
        do {
            const QStringList now = lines(pid);
            if (last) *last = now;
            if (!now.filter(fragment).isEmpty()) return true;
            QThread::msleep(300);
        } while (!deadline.hasExpired());
        return false;
    }
    // Performs the first action of the first shown object of that role ("push button", "menu
    // item", ...) named name, waiting for one to show; false when none did within the time.
    bool press(qint64 pid, const QString& role, const QString& name, int timeoutMs = 20000) {
        QDeadlineTimer deadline(scaledWait(timeoutMs));
        do {
            const auto out = run({QStringLiteral("press"), QString::number(pid), role, name});
            if (out && out->first == 0) return true;
            QThread::msleep(300);
        } while (!deadline.hasExpired());
        return false;
    }

    // Clicks the middle of the first shown object of that role named name, as a user would, waiting
    // for one to show; false when none did within the time.
    bool click(qint64 pid, const QString& role, const QString& name, int timeoutMs = 20000) {
        QDeadlineTimer deadline(scaledWait(timeoutMs));
        do {
            const auto out = run({QStringLiteral("where"), QString::number(pid), role, name});
            const QStringList place = out && out->first == 0 ? out->second.split(' ', Qt::SkipEmptyParts) : QStringList();
            if (place.size() == 2) {
                int status = 1;
                session_.runXdotool({"mousemove", "--sync", place[0].trimmed(), place[1].trimmed(), "click", "1"},
                                    static_cast<int>(scaledWait(20000)), &status);
                return status == 0;
            }
            QThread::msleep(300);
        } while (!deadline.hasExpired());
        return false;
    }

    // Presses the keys one after another on the session's display, as a keyboard user does: a line
    // a key, split at its tabs: the key, the element the bus last said gained the focus
    // ("role:name", empty when none did), then every element of the program whose state says
    // focused. With until, stops after the key that moved the focus onto an element of that role
    // ("table cell", ...). Nothing when the client failed.
    std::optional<std::vector<QStringList>> keys(qint64 pid, const QStringList& keys, const QString& until = {}) {
        QStringList arguments{QStringLiteral("keys"), QString::number(pid)};
        if (!until.isEmpty()) arguments << QStringLiteral("--until") << until;
        arguments << keys;
        const auto out = run(arguments, 30000 + 5000 * static_cast<int>(keys.size()));
        if (!out || out->first != 0) return std::nullopt;
        std::vector<QStringList> lines;
        for (const QString& line : out->second.split('\n', Qt::SkipEmptyParts)) lines.push_back(line.split('\t'));
        return lines;
    }

private:
    static QString startDaemon(ProgramSession& session) {
        QProcessEnvironment environment = session.environment;
        environment.insert("PATH", "/usr/bin:/bin");
        session.bus.daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                                 environment);
        return session.bus.daemon.waitForLine("unix:", 10000).value_or(QString());
    }

    // The client's exit status and standard output; none when it did not end within the time
    // (scaled for a sanitizer build).
    std::optional<std::pair<int, QString>> run(QStringList arguments, int timeoutMs = 30000) {
        QProcess client;
        QProcessEnvironment environment = session_.environment;
        environment.insert("PATH", "/usr/bin:/bin");
        client.setProcessEnvironment(environment);
        arguments.prepend(QStringLiteral(VARDEL_ACCESSIBLE_TREE_SCRIPT));
        client.start(QStringLiteral("/usr/bin/python3"), arguments);
        if (!client.waitForFinished(static_cast<int>(scaledWait(timeoutMs)))) {
            client.kill();
            client.waitForFinished(2000);
            return std::nullopt;
        }
        if (client.exitStatus() != QProcess::NormalExit) return std::nullopt;
        return std::pair{client.exitCode(), QString::fromUtf8(client.readAllStandardOutput())};
    }

    ProgramSession& session_;
};

}  // namespace vardel::test
