// A program with one deliberate data race, built only into thread-sanitizer builds: it shows that the
// thread sanitizer, with the suppressions the project runs it with, still reports a race of the
// program's own code in the places most of its threaded work runs: a task on a QThreadPool thread, a
// slot run by the event loop, and a call handed over with the program's own marks (postQueued).
//
//   vardel_race_probe pool    a pool task and the main thread both write one counter
//   vardel_race_probe timer   a timer's slot and a std::thread both write one counter
//   vardel_race_probe queued  a call a pool task posts with postQueued and a std::thread both write
//                             one counter (the marks of a hand-over must not hide a third thread)
//   vardel_race_probe child   after a child process was started (QProcess) while a second thread ran,
//                             a thread started then and the main thread both write one counter
//   vardel_race_probe ordered after such a start, two threads write one counter under one lock: no
//                             report (the start must leave the sanitizer seeing the lock)
//
// The CTest tests built beside it pass only when the sanitizer's report names the racing function
// (for ordered: only when nothing is reported).
#include <QCoreApplication>
#include <QProcess>
#include <QThreadPool>
#include <QTimer>

#include "Vardel/support/thread_handover.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

int poolCounter = 0;
int timerCounter = 0;
int queuedCounter = 0;

// Out of line and kept apart (not folded into one), so that the report's summary names each.
__attribute__((noipa)) void poolRace(int* counter) { *counter += 1; }
__attribute__((noipa)) void timerRace(int* counter) { *counter += 2; }
__attribute__((noipa)) void queuedRace(int* counter) { *counter += 3; }
__attribute__((noipa)) void childRace(int* counter) { *counter += 4; }

int racePoolTask() {
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    // The first task starts the pool's thread; the racing task then reaches that thread through the
    // pool's queue, as most tasks of the program do.
    pool.start([] {});
    pool.waitForDone();
    pool.start([] { poolRace(&poolCounter); });
    poolRace(&poolCounter);
    pool.waitForDone();
    return 0;
}

int raceTimerSlot(QCoreApplication& app) {
    std::thread writer([] { timerRace(&timerCounter); });
    QTimer::singleShot(0, &app, [&] {
        timerRace(&timerCounter);
        app.quit();
    });
    app.exec();
    writer.join();
    return 0;
}

int raceQueuedCall(QCoreApplication& app) {
    std::thread writer([] { queuedRace(&queuedCounter); });
    QThreadPool pool;
    pool.start([&app] {
        vardel::postQueued(&app, [&app] {
            queuedRace(&queuedCounter);
            app.quit();
        });
    });
    app.exec();
    pool.waitForDone();
    writer.join();
    return 0;
}

// Starts a child process while the pool's thread is alive, as the program starts a worker or a
// helper while its threads run.
bool startAChild(QThreadPool& pool) {
    pool.setMaxThreadCount(1);
    pool.start([] {});
    pool.waitForDone();
    QProcess child;
    child.start(QStringLiteral("/bin/true"), {});
    if (child.waitForFinished(30000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) return true;
    std::fprintf(stderr, "race probe: /bin/true did not run: %s\n", qPrintable(child.errorString()));
    return false;
}

// After the child: a thread started now and the main thread both write a counter, the thread
// second (a relaxed flag orders them in time and gives the sanitizer no ordering). Three rounds, each
// with a counter and a thread of its own: the sanitizer was seen to miss a single such race twice in
// about a thousand runs under load, and one report is all this asks for.
int raceAfterAChild() {
    QThreadPool pool;
    if (!startAChild(pool)) return 3;
    static int counters[3] = {};
    for (int& counter : counters) {
        std::atomic<bool> written{false};
        std::thread writer([&] {
            while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
            childRace(&counter);
        });
        childRace(&counter);
        written.store(true, std::memory_order_relaxed);
        writer.join();
    }
    std::fprintf(stderr, "race probe: both wrote after the child\n");
    return 0;
}

// After the child: the pool's thread and the main thread write one counter under one lock, and
// nothing may be reported.
int orderedAfterAChild() {
    QThreadPool pool;
    if (!startAChild(pool)) return 3;
    static std::mutex mutex;
    static int counter = 0;
    pool.start([] {
        std::lock_guard lock(mutex);
        ++counter;
    });
    {
        std::lock_guard lock(mutex);
        ++counter;
    }
    pool.waitForDone();
    std::lock_guard lock(mutex);
    return counter == 2 ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "pool") == 0) return racePoolTask();
    if (argc == 2 && std::strcmp(argv[1], "timer") == 0) return raceTimerSlot(app);
    if (argc == 2 && std::strcmp(argv[1], "queued") == 0) return raceQueuedCall(app);
    if (argc == 2 && std::strcmp(argv[1], "child") == 0) return raceAfterAChild();
    if (argc == 2 && std::strcmp(argv[1], "ordered") == 0) return orderedAfterAChild();
    std::fprintf(stderr, "usage: vardel_race_probe pool|timer|queued|child|ordered\n");
    return 2;
}
