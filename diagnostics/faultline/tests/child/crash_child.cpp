// A program that starts the crash client and then crashes, for the tests of the fatal-signal
// handler: crash_child SPOOL_FOLDER MODE, MODE one of
//   segv        writes through a null pointer;
//   in-handler  crashes again inside the handler, after the record's first lines;
//   abort       calls abort().
// It sends nothing: its client has no connection string.

#include "diagnostics/faultline/crash_client.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int* volatile nowhere = nullptr;

void crashAgain(int) { *nowhere = 2; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_child SPOOL_FOLDER segv|in-handler|abort\n");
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
    *nowhere = 1;
    std::fprintf(stderr, "crash_child: still alive\n");
    return 3;
}
