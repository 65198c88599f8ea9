// A program that starts the crash client and then crashes, for the tests of the fatal-signal
// handler: crash_child SPOOL_FOLDER MODE, MODE one of
//   segv           writes through a null pointer;
//   in-handler     crashes again inside the handler, after the record's first lines;
//   abort          calls abort();
//   pool-overflow  overflows the stack of a thread of Qt's global pool, while the main thread waits.
// It sends nothing: its client has no connection string.

#include "diagnostics/faultline/crash_client.h"

#include <QThreadPool>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int* volatile nowhere = nullptr;

// The faults are the point: the undefined-behaviour checks of a sanitizer build must let them
// happen, so that the handler sees the signal a real fault raises.
__attribute__((noinline, no_sanitize("undefined"))) void storeThroughNull(int value) { *nowhere = value; }

void crashAgain(int) { storeThroughNull(2); }

// Each call keeps a frame of its own alive (the buffer is read after the inner call returns), so no
// optimisation turns the recursion into a loop.
volatile int bottom = -1;  // never reached: the stack ends first

__attribute__((noinline)) int descend(int depth) {
    if (depth == bottom) return 0;
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return descend(depth + 1) + frame[(depth + 7) % sizeof frame];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_child SPOOL_FOLDER segv|in-handler|abort|pool-overflow\n");
        return 2;
    }
    // No core file for a crash the tests make on purpose.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    vardel::CrashClientOptions options;
    options.spoolFolder = argv[1];
    vardel::CrashClient client(std::move(options));
    const std::string mode = argv[2];
    if (mode == "in-handler") vardel::CrashClient::setHandlerProbe(crashAgain);
    if (mode == "abort") std::abort();
    if (mode == "pool-overflow") {
        // The pool starts its thread only now, after the client: the thread is Qt's, started
        // inside Qt's library.
        QThreadPool::globalInstance()->start([] { std::exit(descend(0)); });
        QThreadPool::globalInstance()->waitForDone();
        std::fprintf(stderr, "crash_child: the pool's thread came back\n");
        return 4;
    }
    storeThroughNull(1);
    std::fprintf(stderr, "crash_child: still alive\n");
    return 3;
}
