#pragma once

// Lowers the CPU and I/O priority of the calling thread for background passes (content hashes,
// metadata re-reads), so that browsing stays smooth while they run. An unprivileged process cannot
// raise a thread's priority again, so this is meant for threads that do nothing but background
// work (see backgroundPassPool()).

#include <QThreadPool>

namespace vardel {

struct BackgroundPriorityOutcome {
    bool cpuLowered = false;  // nice 19 for the thread
    bool ioLowered = false;   // the idle I/O scheduling class for the thread
};

BackgroundPriorityOutcome lowerCurrentThreadPriority();

// Lowers only the CPU priority of the calling thread, by steps nice values (to 19 at most), for a
// thread that helps a more urgent one of the same task and ends with it. Its I/O priority stays.
// Returns whether the thread now runs at the lower priority.
bool lowerCurrentThreadCpuPriority(int steps);

// How many nice values below a scan's saving thread, which a first scan waits for, the threads
// that help it run: the readers of its files and the copying of its log into the library file.
inline constexpr int scanHelperPrioritySteps = 5;

// The thread's current nice value and I/O priority class (as ioprio_get reports, 3 for idle).
int currentThreadNice();
int currentThreadIoClass();

// A small pool whose threads run background passes only; each task lowers its thread first.
QThreadPool& backgroundPassPool();

}  // namespace vardel
