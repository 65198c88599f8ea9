// Child processes of tests: programs whose output is read line by line, and a private session
// bus (a dbus-daemon of the test's own).
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>

#include <gtest/gtest.h>

#include "Vardel/support/testing/sanitizer_build.h"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

namespace vardel::test {

// A helper process whose standard output is read line by line.
class Child {
public:
    Child() { process.setProcessChannelMode(QProcess::SeparateChannels); }
    ~Child() { stop(); }

    void start(const QString& executable, const QStringList& arguments, const QProcessEnvironment& environment,
               const QString& workingDirectory = {}) {
        process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty()) process.setWorkingDirectory(workingDirectory);
        process.start(executable, arguments);
        ASSERT_TRUE(process.waitForStarted(10000)) << executable.toStdString();
    }
    // The first line of standard output that starts with prefix, or none within the time (scaled
    // for a sanitizer build, whose programs start and work several times slower).
    std::optional<QString> waitForLine(const QString& prefix, int timeoutMs = 30000) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < scaledWait(timeoutMs)) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                seen.append(line);
                if (line.startsWith(prefix)) return line;
            }
            if (process.state() == QProcess::NotRunning) return std::nullopt;
            process.waitForReadyRead(100);
        }
        return std::nullopt;
    }
    std::optional<int> waitForExit(int timeoutMs = 30000) {
        if (!process.waitForFinished(static_cast<int>(scaledWait(timeoutMs)))) return std::nullopt;
        if (process.exitStatus() != QProcess::NormalExit) return -1;
        // A program that the sanitizer build made ends with its status when the sanitizer reported
        // in it (scripts/sanitize.sh): that fails the test whatever status it expects, with the reports.
        if (testSanitizerExitCode != 0 && process.exitCode() == testSanitizerExitCode && !reportsShown) {
            ADD_FAILURE() << process.program().toStdString() << " reported under the sanitizer\n" << describe();
            reportsShown = true;
        }
        return process.exitCode();
    }
    // Only while the process runs: an ended QProcess answers 0, and kill(0, …) would signal this
    // whole process group, CTest with it.
    void signal(int number) {
        if (const qint64 pid = process.processId(); pid > 0) ::kill(static_cast<pid_t>(pid), number);
    }
    // What a failure message needs: the lines seen, and how the process ended with the end of
    // its standard error when it has ended.
    std::string describe() {
        QString text = "standard output:\n" + seen.join("\n");
        if (process.state() == QProcess::NotRunning) {
            text += process.exitStatus() == QProcess::NormalExit
                        ? QStringLiteral("\nexited with %1").arg(process.exitCode())
                        : QStringLiteral("\nended by a signal");
            errors += QString::fromUtf8(process.readAllStandardError());
            // A sanitizer's reports whole, from the first; otherwise the end, where the cause usually is.
            static const QRegularExpression report(QStringLiteral("^(==+\\n)?(==\\d+==ERROR: |WARNING: )\\w+Sanitizer"),
                                                   QRegularExpression::MultilineOption);
            const qsizetype first = errors.indexOf(report);
            if (first >= 0 && reportsShown)
                text += "\nstandard error: the sanitizer's reports, shown above";
            else if (first >= 0)
                text += "\nstandard error (from the sanitizer's first report):\n" + errors.mid(first, 200000);
            else
                text += "\nstandard error (end):\n" + errors.right(4000);
        }
        return text.toStdString();
    }
    void stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(5000);
    }

    QProcess process;
    QStringList seen;
    // Standard error read so far (describe() reads it once the process has ended).
    QString errors;
    bool reportsShown = false;
};


class PrivateBus {
public:
    // Why this process cannot have a bus of its own, or nothing. dbus-daemon refuses to start for
    // a user id without an entry in the user database, as build chroots run their tests under.
    static std::optional<std::string> unavailable() {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) return "dbus-daemon is not installed";
        if (::getpwuid(::getuid()) == nullptr)
            return "dbus-daemon does not run for user id " + std::to_string(::getuid()) +
                   ", which has no entry in the user database";
        return std::nullopt;
    }

    // Starts the daemon and answers its address (empty when it did not start).
    QString start() {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                     QProcessEnvironment::systemEnvironment());
        const auto address = daemon.waitForLine("unix:", 10000);
        return address.value_or(QString());
    }
    Child daemon;
};

}  // namespace vardel::test
