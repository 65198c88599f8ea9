// The real program with this build's diagnostics settings (no endpoints, as by default) sends
// nothing: traced, it opens no internet socket from start to quit; in a network namespace without
// routes it starts and quits as usual; and it leaves a crash record of an earlier run and the
// analytics cache untouched and unsent.
#include "Vardel/shell/tests/program_session.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using test::Child;

class DiagnosticsProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QString(VARDEL_CRASH_DSN_SETTING).isEmpty() || !QString(VARDEL_ANALYTICS_ENDPOINT_SETTING).isEmpty())
            GTEST_SKIP() << "this build is configured to send reports";
        ASSERT_TRUE(QFile::exists(program)) << program.toStdString();
        const fs::path cache = fs::path(session.home.path("cache").toStdString()) / "Vardel";
        fs::create_directories(cache / "crash-reports");
        record = cache / "crash-reports" / "1-0.crash";
        std::ofstream(record) << "vardel-crash 1\nsignal 11\nend\n";
    }

    // Starts the program (through the wrapper, when one is given) and quits it with SIGTERM.
    void runOnce(const QString& wrapper, const QStringList& wrapperArguments) {
        runOnce(wrapper, wrapperArguments, session.environment);
    }
    void runOnce(const QString& wrapper, const QStringList& wrapperArguments, const QProcessEnvironment& environment) {
        Child vardel;
        QStringList arguments = wrapperArguments;
        arguments << program << "--report-startup";
        vardel.start(wrapper, arguments, environment);
        ASSERT_TRUE(vardel.waitForLine("vardel: first window painted")) << vardel.describe();
        // A tracer runs the program as its child and keeps its own signals: the program gets the
        // SIGTERM itself.
        const qint64 wrapperPid = vardel.process.processId();
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(wrapperPid));
        qint64 target = wrapperPid;
        if (children.open(QIODevice::ReadOnly)) {
            const QString first = QString::fromLatin1(children.readAll()).split(' ', Qt::SkipEmptyParts).value(0);
            if (!first.isEmpty()) target = first.toLongLong();
        }
        if (target > 0) ::kill(static_cast<pid_t>(target), SIGTERM);  // 0 would signal the test's group
        EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
        EXPECT_TRUE(fs::exists(record));
    }

    const QString program = test::vardelProgram();
    test::ProgramSession session;
    fs::path record;
};

TEST_F(DiagnosticsProcessTest, TheProgramATestStartsRunsMarkedAsATestRun) {
    Child vardel;
    vardel.start(program, {"--report-startup"}, session.environment);
    ASSERT_TRUE(vardel.waitForLine("vardel: first window painted")) << vardel.describe();
    const qint64 pid = vardel.process.processId();
    ASSERT_GT(pid, 0);
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    ASSERT_TRUE(environment.open(QIODevice::ReadOnly));
    EXPECT_TRUE(environment.readAll().split('\0').contains("VARDEL_TEST_RUN=1"));
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_EQ(vardel.waitForExit(30000), 0) << vardel.describe();
}

TEST_F(DiagnosticsProcessTest, ATracedRunOpensNoInternetSocket) {
    if (const QString missing = test::ProgramSession::missingTool({"strace"}); !missing.isEmpty())
        GTEST_SKIP() << "strace is not installed";
    const QString log = session.home.path("strace.log");
    {
        // Whether tracing works here at all (a container may forbid it).
        QProcess probe;
        probe.start("strace", {"-o", "/dev/null", "true"});
        if (!probe.waitForFinished(20000) || probe.exitCode() != 0) GTEST_SKIP() << "strace cannot trace here";
    }
    QProcessEnvironment environment = session.environment;
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's leak check at exit stops the program's threads with ptrace, which a program
    // that strace already traces cannot do: it would end with "LeakSanitizer has encountered a fatal
    // error" and status 1 instead of quitting cleanly. The traced run leaves the leak check to the
    // untraced runs of the program in this suite.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + " detect_leaks=0");
#endif
    runOnce("strace", {"-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", log}, environment);
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString trace = QString::fromUtf8(file.readAll());
    EXPECT_FALSE(trace.isEmpty());
    EXPECT_FALSE(trace.contains("AF_INET")) << trace.toStdString();
}

TEST_F(DiagnosticsProcessTest, InANetworkNamespaceWithoutRoutesItStartsAndQuits) {
    QProcess probe;
    probe.start("unshare", {"--net", "--map-root-user", "true"});
    if (!probe.waitForFinished(20000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "no network namespaces here";
    runOnce("unshare", {"--net", "--map-root-user"});
    EXPECT_FALSE(fs::exists(fs::path(session.home.path("cache").toStdString()) / "Vardel" / "telemetrysignalcache"));
}

}  // namespace
}  // namespace vardel
