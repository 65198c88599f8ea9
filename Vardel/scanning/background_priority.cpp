/*
 * Lowers and reads the calling thread's nice value and I/O class through Linux system calls, and
 * holds the two-thread pool for background passes.
 */
#include "Vardel/scanning/background_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vardel {

namespace {
// From the kernel's ioprio interface (linux/ioprio.h is not present everywhere).
constexpr int ioprioWhoProcess = 1;
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassIdle = 3;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
}  // namespace

BackgroundPriorityOutcome lowerCurrentThreadPriority() {
    BackgroundPriorityOutcome outcome;
    // On Linux a thread id names just that thread for setpriority and ioprio_set.
    outcome.cpuLowered = ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), 19) == 0;
    outcome.ioLowered =
        ::syscall(SYS_ioprio_set, ioprioWhoProcess, threadId(), ioprioClassIdle << ioprioClassShift) == 0;
    return outcome;
}

bool lowerCurrentThreadCpuPriority(int steps) {
    const int now = currentThreadNice();
    if (now == -1 && errno != 0) return false;
    // Negative steps count as 0 and 19 is the ceiling: nice 17 with 5 steps gives 19.
    const int lowered = std::min(now + std::max(steps, 0), 19);
    return lowered == now || ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), lowered) == 0;
}

int currentThreadNice() {
    // -1 is also a valid nice value, so a caller recognises failure by errno, which must be
    // cleared first.
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
}

int currentThreadIoClass() {
    long value = ::syscall(SYS_ioprio_get, ioprioWhoProcess, threadId());
    // Drops the 13 low bits, which hold the level within the class: 24576 gives 3.
    return value < 0 ? -1 : static_cast<int>(value >> ioprioClassShift);
}

QThreadPool& backgroundPassPool() {
    // Allocated once and not deleted, so no destructor waits for running passes at exit.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

}  // namespace vardel
