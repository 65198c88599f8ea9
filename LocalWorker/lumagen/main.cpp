#include <pthread.h>
#include <signal.h>

#include "LocalWorker/worker/worker_main.h"

namespace {

// Libraries of the worker start threads in their own constructors (OpenBLAS its thread pool), before
// main runs. SIGTERM is blocked here, from the executable's pre-initialisation array, which runs before
// any library constructor: every thread then inherits the mask, and the signal reaches the worker only
// through its signalfd instead of ending the process on a library's thread.
void blockTermination(int, char**, char**) {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const blockTerminationFirst)(int, char**, char**) = blockTermination;

}  // namespace

int main(int argc, char** argv) { return lumagen::workerMain(argc, argv); }
