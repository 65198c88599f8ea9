#include "LocalWorker/worker/worker_main.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "LocalWorker/worker/worker.h"

namespace lumagen {

namespace {

// Waits for SIGTERM on a signalfd and hands each one to the worker, until stopped.
void watchTermination(int signalFD, Worker& worker, std::stop_token stop) {
    int wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        // A stop requested from another thread runs this callback there: the callback must be gone (its
        // destructor waits for a running one) before the descriptor it writes to is closed and its number
        // can be handed to another file.
        std::stop_callback wake(stop, [wakeFD] {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(wakeFD, &one, sizeof one);
            (void)ignored;
        });
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{signalFD, POLLIN, 0}, {wakeFD, POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) break;
            if (fds[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signalFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM)
                    worker.handleTermination();
            }
        }
    }
    ::close(wakeFD);
}

}  // namespace

const char* commandLineUsage() {
    return "Usage: lumagen [OPTION]\n"
           "The worker Vardel starts to generate, upscale and convert images on this computer's processor.\n"
           "Reads one JSON request per line on standard input and writes its events as JSON lines on\n"
           "standard output; Vardel starts it and speaks this protocol, it is not meant to be run by hand.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n"
           "\n"
           "See vardel(1) for the environment it reads.\n";
}

std::optional<int> answerCommandLine(int argc, char** argv, std::FILE* out, std::FILE* err) {
    if (argc < 2) return std::nullopt;
    const std::string_view argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        std::fputs(commandLineUsage(), out);
        return 0;
    }
    if (argument == "--version") {
        std::fprintf(out, "lumagen %s\n", LUMAGEN_VERSION);
        return 0;
    }
    std::fprintf(err, "lumagen: unknown argument %s (see lumagen --help)\n", argv[1]);
    return 1;
}

int workerMain(int argc, char** argv) {
    // Vardel starts the worker without arguments; any argument is a question from a person.
    if (auto answered = answerCommandLine(argc, argv, stdout, stderr)) return *answered;
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread of the worker exists, so every thread inherits the mask and SIGTERM is
    // only ever seen through the signalfd (the lumagen executable blocks it even earlier, before the
    // libraries' own threads start).
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
    int signalFD = ::signalfd(-1, &termination, SFD_CLOEXEC);
    // Without a signalfd nothing could read the blocked signal; let it end the process instead.
    if (signalFD < 0) pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);

    int status;
    {
        Worker worker(WorkerConfiguration::fromEnvironment(processEnvironment()));
        std::jthread signals;
        if (signalFD >= 0)
            signals = std::jthread([signalFD, &worker](std::stop_token stop) { watchTermination(signalFD, worker, stop); });
        status = worker.run();
        signals = std::jthread();  // stops and joins the watcher before the worker goes away
    }
    if (signalFD >= 0) ::close(signalFD);
    return status;
}

}  // namespace lumagen
