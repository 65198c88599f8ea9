#pragma once

// The client of one worker process: launched over posix_spawn with three pipes and the runtime's
// environment only, watched through a pidfd, its standard output cut into lines and decoded on a
// reader thread of its own, the last 4096 bytes of its standard error kept, killed with
// pidfd_send_signal. Writing to a worker that has gone fails with an error; SIGPIPE never reaches
// the application.
//
// Outputs queue up in the worker; the wake function (called on the reader thread, when the queue
// stops being empty) tells the consumer to take them. The exit comes last, exactly once, after
// both the process's end and the end of its output.
//
// A misbehaving worker is ended and its exit carries the reason: an output line longer than
// maxLineBytes, more than maxQueuedOutputs outputs nobody took, or an input it does not read within
// inputWriteTimeout.

#include "Vardel/local/local_worker_protocol.h"
#include "Vardel/local/local_worker_runtime.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vardel {

class LocalWorkerError : public std::runtime_error {
public:
    enum class Case {
        notAccepting,  // no input: never launched, or its input closed
        launchFailed,
        writeFailed,
        inputNotRead,
    };
    LocalWorkerError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
    Case errorCase() const { return case_; }
    static LocalWorkerError notAccepting();

private:
    Case case_;
};

class SubprocessWorker {
public:
    // Told once about a failed exit (non-zero status or a signal), after the end of standard
    // error: job id, status, signaled, the standard-error tail, killed by the application.
    using FailureSink =
        std::function<void(const std::string& jobID, int status, bool signaled, const std::string& tail, bool killed)>;
    using Wake = std::function<void()>;

    static constexpr std::size_t stderrTailBytes = 4096;
    static constexpr std::size_t defaultMaxLineBytes = std::size_t{1} << 20;
    static constexpr std::size_t defaultMaxQueuedOutputs = 4096;

    SubprocessWorker(LocalWorkerRuntime runtime, FailureSink failureSink);
    // Kills a process still running and waits for the reader thread.
    ~SubprocessWorker();
    SubprocessWorker(const SubprocessWorker&) = delete;
    SubprocessWorker& operator=(const SubprocessWorker&) = delete;

    // Launch, then the request as the first line. Throws LocalWorkerError; when the first line
    // cannot be written the launched process is killed and reaped (its exit still arrives).
    void outputStream(const LocalWorkerRequest& request, const std::string& jobID, Wake wake);
    void upscaleOutputStream(const LocalWorkerUpscaleRequest& request, const std::string& jobID, Wake wake);
    void convertOutputStream(const LocalWorkerConvertRequest& request, const std::string& jobID, Wake wake);

    // The outputs that arrived since the last call, in order. A generation or upscale worker
    // gives LocalWorkerOutput; a conversion worker LocalWorkerConvertOutput.
    std::vector<LocalWorkerOutput> takeOutputs();
    std::vector<LocalWorkerConvertOutput> takeConvertOutputs();

    // A "next" line for a waiting worker; events of the previous job are dropped from then on.
    // Throws notAccepting without an input, or the write's error.
    void next(const LocalWorkerRequest& request);
    // The worker reads the end of its input. Never fails.
    void closeInput();
    // SIGKILL when the process still runs; the exit arrives through the reader.
    void kill();
    // Writes one encoded line; nothing without an input. Throws LocalWorkerError.
    void writeLine(std::string_view line);

    // The process id while it runs, else -1.
    pid_t pid() const;
    bool isRunning() const;
    // The processor time the process has used so far, all its threads together, in the system's
    // clock ticks (from /proc); none when it does not run or the figure cannot be read.
    std::optional<std::uint64_t> processorTicks() const;
    bool wasHostKilled() const;
    const LocalWorkerRuntime& runtime() const { return runtime_; }

    // The failure sink every worker maker passes: logs the exit with the tail (kept private).
    static void logExit(const std::string& jobID, int status, bool signaled, const std::string& tail, bool killed);

    // Limits; set before the launch.
    std::size_t maxLineBytes = defaultMaxLineBytes;
    std::size_t maxQueuedOutputs = defaultMaxQueuedOutputs;
    std::chrono::milliseconds inputWriteTimeout{10'000};

private:
    enum class Kind { generation, conversion };
    struct Input;

    void launch(Kind kind, const std::string& jobID, Wake wake);
    void launchAndWrite(Kind kind, const std::string& line, const std::string& jobID, Wake wake);
    void readLoop(int out, int err, int pidfd);
    void deliverLine(std::string_view line);
    void push(LocalWorkerOutput output);
    void pushConvert(LocalWorkerConvertOutput output);
    void endForMisbehaving(const std::string& fault);
    void signalProcess(int signal);

    const LocalWorkerRuntime runtime_;
    const FailureSink failureSink_;

    mutable std::mutex lock_;
    Kind kind_ = Kind::generation;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool launched_ = false;
    bool running_ = false;
    std::shared_ptr<Input> input_;
    std::string jobID_;
    std::string stderrTail_;
    bool wasHostKilled_ = false;
    std::string fault_;
    Wake wake_;
    std::deque<LocalWorkerOutput> outputs_;
    std::deque<LocalWorkerConvertOutput> convertOutputs_;
    bool exitQueued_ = false;
    std::thread reader_;
};

}  // namespace vardel
