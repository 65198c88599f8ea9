/*
 * Runs one worker process for its whole life: starts it with three pipes, writes requests to its
 * input, turns its output lines into typed outputs, and reports how it ended. One of the three
 * stream methods must come first; next can then hand over further jobs until closeInput. A reader
 * thread started by launch does all the reading and reaps the process after a normal start. It
 * shares the queues, job ID, fault text and running flag with the callers under lock_. Callers are
 * woken when a queue stops being empty and then take all of it; an exit is the last entry queued.
 */
#include "Vardel/local/subprocess_worker.h"

#include "Vardel/support/app_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef P_PIDFD
// Headers that do not define this as a macro get the Linux value of waitid's ID type for process
// descriptors; readLoop casts it to idtype_t.
#define P_PIDFD 3
#endif

namespace vardel {

namespace {

// A raw system call: it returns -1 and sets errno on failure, which launch turns into an error.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The signal goes to the process the descriptor refers to, not to whatever holds its number now,
// so a late call cannot hit a stranger. For a process already reaped it fails, and the callers
// ignore that.
int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Leaves -1 behind, so a second call does nothing; readLoop also reads -1 as "this pipe is
// finished".
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string errorText(int error) { return std::strerror(error); }

// Valid UTF-8, with invalid sequences replaced, for the standard-error log lines.
std::string replacingInvalidUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    while (i < bytes.size()) {
        const unsigned char c = s[i];
        // The lead byte gives the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
        // A continuation byte such as 0x82 gives 0 and is replaced.
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        // 0xC0 and 0xC1 could only begin overlong forms of ASCII characters, so they are refused
        // as lead bytes.
        if (ok && length == 2) ok = c >= 0xC2;
        if (ok) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so a good character after a broken lead byte survives:
            // E2 41 becomes U+FFFD and "A". A sequence cut off at the end, E2 82, becomes two
            // replacement characters.
            ++i;
        }
    }
    return out;
}

// Replacement leaves accepted bytes as they are, so an equal result means nothing was replaced. A
// line that itself contains U+FFFD therefore passes.
bool isValidUTF8Line(std::string_view bytes) { return replacingInvalidUTF8(bytes) == bytes; }

// Writes with SIGPIPE blocked on this thread; a SIGPIPE the write raised is taken back before the
// mask is restored, so it never reaches the process.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already waiting before the write belongs to someone else; the destructor must
        // know of it so as not to swallow it.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                // The zero timeout takes the pending signal without ever waiting for one.
                const timespec zero{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
};

}  // namespace

// The write end of the input pipe; closed when the last holder lets it go, so a write under way
// never meets a closed or reused descriptor.
struct SubprocessWorker::Input {
    int fd = -1;
    ~Input() {
        if (fd >= 0) ::close(fd);
    }
};

// Thrown by next when there is no input pipe: before the launch or after closeInput.
LocalWorkerError LocalWorkerError::notAccepting() {
    return LocalWorkerError(Case::notAccepting, "The local worker cannot take another job");
}

// Starts nothing; the process and the reader thread come with the first stream call.
SubprocessWorker::SubprocessWorker(LocalWorkerRuntime runtime, FailureSink failureSink)
    : runtime_(std::move(runtime)), failureSink_(std::move(failureSink)) {}

// Ends a worker that still runs and waits for the reader. The wait can last somewhat longer than
// the kill, since the reader allows leftover output its grace period after the exit.
SubprocessWorker::~SubprocessWorker() {
    {
        std::lock_guard guard(lock_);
        input_.reset();
        if (running_ && pidfd_ >= 0) pidfdSendSignal(pidfd_, SIGKILL);
    }
    // The reader polls the same process descriptor, so it is joined before that descriptor is
    // closed. The lock is released by then, because the reader needs it to finish.
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
    }
    closeQuietly(pidfd_);
}

// Returns once the request is written; the results are fetched with takeOutputs after wake is
// called. The wake runs on the reader thread.
void SubprocessWorker::outputStream(const LocalWorkerRequest& request, const std::string& jobID, Wake wake) {
    launchAndWrite(Kind::generation, request.encodedLine(), jobID, std::move(wake));
}

// Counts as a generation too, so its results arrive in the same queue as those of outputStream.
void SubprocessWorker::upscaleOutputStream(const LocalWorkerUpscaleRequest& request, const std::string& jobID,
                                           Wake wake) {
    launchAndWrite(Kind::generation, request.encodedLine(), jobID, std::move(wake));
}

// The conversion kind sends the results to the other queue, which takeConvertOutputs empties.
void SubprocessWorker::convertOutputStream(const LocalWorkerConvertRequest& request, const std::string& jobID,
                                           Wake wake) {
    launchAndWrite(Kind::conversion, request.encodedLine(), jobID, std::move(wake));
}

void SubprocessWorker::launchAndWrite(Kind kind, const std::string& line, const std::string& jobID, Wake wake) {
    // Stays outside the try block: when launch throws, it leaves no process behind to be killed.
    launch(kind, jobID, std::move(wake));
    try {
        writeLine(line);
    } catch (...) {
        // A worker that never got its request would wait for it for ever: it is ended here, and
        // the reader reaps it.
        kill();
        throw;
    }
}

// Starts the process, stores its state and only then starts the reader. On each failure after the
// pipes are made, it closes them before throwing.
void SubprocessWorker::launch(Kind kind, const std::string& jobID, Wake wake) {
    {
        std::lock_guard guard(lock_);
        // launched_ stays set after the process ends, so an object serves one process and a new
        // one needs a new object.
        if (launched_) throw LocalWorkerError(LocalWorkerError::Case::launchFailed, "The local worker was already started");
    }
    // With -1 in every place, closeAll also works when only some pipes were made: if the second
    // pipe2 fails, the first pair is closed and the rest skipped.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err}) {
            closeQuietly(p[0]);
            closeQuietly(p[1]);
        }
    };
    // Close-on-exec keeps these ends out of other programs this process starts at the same time. A
    // stray copy of a write end would keep its reader from ever seeing the end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, since closing descriptors may change errno.
        const int e = errno;
        closeAll();
        throw LocalWorkerError(LocalWorkerError::Case::launchFailed,
                               "The local worker could not be started: " + errorText(e));
    }
    // The application's end of the input never blocks: a worker that stops reading is noticed.
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates at 0, 1 and 2 do not carry the close-on-exec flag, so they stay open in the
    // worker.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Closes whatever else the worker would inherit, including descriptors opened elsewhere
    // without close-on-exec. It must follow the duplications, whose sources are usually numbered 3
    // or higher.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to be
    // reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // A new program inherits the blocked and the ignored signals of its starter; the worker begins
    // with none blocked and the default actions instead.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStorage;
    argStorage.push_back(runtime_.executableURL.string());
    for (const auto& a : runtime_.arguments) argStorage.push_back(a);
    std::vector<char*> argv;
    // Pointers are taken only after argStorage is complete: a growing vector moves its strings,
    // and short ones keep their characters inside the object. envStorage follows the same order.
    for (auto& a : argStorage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStorage;
    for (const auto& [k, v] : runtime_.environment) envStorage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, runtime_.executableURL.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        closeAll();
        // posix_spawn returns its error number rather than setting errno, so the text is made from
        // spawned.
        throw LocalWorkerError(LocalWorkerError::Case::launchFailed,
                               "The local worker could not be started: " + errorText(spawned));
    }
    // The worker has its own copies now. If this process kept the write ends of out and err, the
    // reader would never see the end of either.
    closeQuietly(in[0]);
    closeQuietly(out[1]);
    closeQuietly(err[1]);
    // The child is not reaped before the reader does it, so its id cannot be reused before this.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);
        // No reader exists yet, so the killed process is reaped here; otherwise it would remain a
        // zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        closeAll();
        throw LocalWorkerError(LocalWorkerError::Case::launchFailed,
                               "The local worker could not be watched: " + errorText(e));
    }
    {
        // Everything the reader uses is stored before its thread starts, so its first line already
        // finds the kind, the job ID and the wake.
        std::lock_guard guard(lock_);
        kind_ = kind;
        pid_ = pid;
        pidfd_ = pidfd;
        launched_ = true;
        running_ = true;
        input_ = std::make_shared<Input>();
        input_->fd = in[1];
        // The descriptor now belongs to the Input object, which closes it.
        in[1] = -1;
        jobID_ = jobID;
        wake_ = std::move(wake);
    }
    // The reader owns both read ends from here on and closes them itself.
    const int outFD = out[0], errFD = err[0];
    reader_ = std::thread([this, outFD, errFD, pidfd] { readLoop(outFD, errFD, pidfd); });
}

// Writes the whole of line, adding no newline, or throws. Without an input pipe it returns
// silently, so a caller that must know checks first, as next does.
void SubprocessWorker::writeLine(std::string_view line) {
    std::shared_ptr<Input> input;
    {
        // The lock covers only the copying of the pointer. The write may wait for a long time, and
        // the reader needs the lock to deliver lines meanwhile.
        std::lock_guard guard(lock_);
        input = input_;
    }
    if (!input) return;
    SigpipeGuard sigpipe;
    // One deadline covers the whole line, so a worker that takes a few bytes now and then cannot
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + inputWriteTimeout;
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(input->fd, line.data() + written, line.size() - written);
        if (n > 0) {
            // A pipe may take only part of the line: of 200000 bytes it might accept 65536, and
            // the next round offers the remaining 134464.
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                endForMisbehaving("The local worker stopped reading its input and was stopped");
                throw LocalWorkerError(LocalWorkerError::Case::inputNotRead,
                                       "The local worker stopped reading its input and was stopped");
            }
            // The result of the poll is not needed: the next write shows whether there is room.
            // Each wait lasts at most a second, then the deadline is looked at again.
            pollfd p{input->fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            continue;
        }
        // A write that returns 0 sets no errno, so a general input/output error stands in for it.
        const int e = n < 0 ? errno : EIO;
        throw LocalWorkerError(LocalWorkerError::Case::writeFailed,
                               "The local worker did not take its request: " + errorText(e));
    }
}

void SubprocessWorker::next(const LocalWorkerRequest& request) {
    {
        std::lock_guard guard(lock_);
        if (!input_) throw LocalWorkerError::notAccepting();
        // Set before the message goes out, so the answers are decoded under the new job's ID.
        // Lines read from now on use it, even those the worker wrote earlier.
        jobID_ = request.jobID;
    }
    LocalWorkerNext{"next", request}.write(*this);
}

void SubprocessWorker::closeInput() {
    // Declared before the guard and so destroyed after it: if this is the last holder, the
    // descriptor closes with the lock already released.
    std::shared_ptr<Input> input;
    std::lock_guard guard(lock_);
    input_.swap(input);
    // The descriptor closes when the last write under way lets it go.
}

void SubprocessWorker::kill() {
    std::lock_guard guard(lock_);
    if (!running_ || pidfd_ < 0) return;
    // Lets the report of the exit tell a wanted end from a crash. It is left alone once the
    // process is known to have ended.
    wasHostKilled_ = true;
    pidfdSendSignal(pidfd_, SIGKILL);
}

void SubprocessWorker::endForMisbehaving(const std::string& fault) {
    std::lock_guard guard(lock_);
    // The first fault is kept, since later ones may merely follow from it. It reaches the caller
    // in the LocalWorkerExit.
    if (fault_.empty()) fault_ = fault;
    if (!running_ || pidfd_ < 0) return;
    wasHostKilled_ = true;
    pidfdSendSignal(pidfd_, SIGKILL);
}

pid_t SubprocessWorker::pid() const {
    std::lock_guard guard(lock_);
    return running_ ? pid_ : -1;
}

// Turns false when the process is reaped, which can be before its last output is read; the queued
// LocalWorkerExit marks the true end.
bool SubprocessWorker::isRunning() const {
    std::lock_guard guard(lock_);
    return running_;
}

// Processor time used so far in user and system mode together, in clock ticks; none when the
// process is not running or its stat line cannot be read.
std::optional<std::uint64_t> SubprocessWorker::processorTicks() const {
    std::lock_guard guard(lock_);
    if (!running_ || pid_ <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
    // From there: state, then ten more, then utime and stime (the 14th and 15th fields).
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 0; i < 11; ++i)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t user = 0, system = 0;
    if (!(fields >> user >> system)) return std::nullopt;
    return user + system;
}

bool SubprocessWorker::wasHostKilled() const {
    std::lock_guard guard(lock_);
    return wasHostKilled_;
}

// Empties the queue in one step. Callers must handle all they get, because the next wake comes
// only with the next entry put into an empty queue.
std::vector<LocalWorkerOutput> SubprocessWorker::takeOutputs() {
    std::lock_guard guard(lock_);
    std::vector<LocalWorkerOutput> taken(std::make_move_iterator(outputs_.begin()), std::make_move_iterator(outputs_.end()));
    outputs_.clear();
    return taken;
}

std::vector<LocalWorkerConvertOutput> SubprocessWorker::takeConvertOutputs() {
    std::lock_guard guard(lock_);
    std::vector<LocalWorkerConvertOutput> taken(std::make_move_iterator(convertOutputs_.begin()),
                                                std::make_move_iterator(convertOutputs_.end()));
    convertOutputs_.clear();
    return taken;
}

void SubprocessWorker::push(LocalWorkerOutput output) {
    Wake wake;
    {
        std::lock_guard guard(lock_);
        const bool isExit = std::holds_alternative<LocalWorkerExit>(output);
        // After a fault or an exit nothing but the exit itself may be queued, so the caller sees
        // no results from a worker already given up.
        if (!isExit && (exitQueued_ || !fault_.empty())) return;
        // The exit is exempt from the limit; otherwise a caller with a full queue would never
        // learn of the end.
        if (!isExit && outputs_.size() >= maxQueuedOutputs) {
            // Done here and not through endForMisbehaving, which would take the lock already held.
            if (fault_.empty()) fault_ = "The local worker sent more output than was read and was stopped";
            if (running_ && pidfd_ >= 0) {
                wasHostKilled_ = true;
                pidfdSendSignal(pidfd_, SIGKILL);
            }
            return;
        }
        const bool wasEmpty = outputs_.empty();
        outputs_.push_back(std::move(output));
        if (isExit) exitQueued_ = true;
        // Three outputs pushed before the caller looks cause one wake, not three.
        if (wasEmpty) wake = wake_;
    }
    // Called without the lock, so the wake may itself call takeOutputs.
    if (wake) wake();
}

// Keeps the rules of push for the conversion queue; a change to one belongs in the other too.
void SubprocessWorker::pushConvert(LocalWorkerConvertOutput output) {
    Wake wake;
    {
        std::lock_guard guard(lock_);
        const bool isExit = std::holds_alternative<LocalWorkerExit>(output);
        if (!isExit && (exitQueued_ || !fault_.empty())) return;
        if (!isExit && convertOutputs_.size() >= maxQueuedOutputs) {
            if (fault_.empty()) fault_ = "The local worker sent more output than was read and was stopped";
            if (running_ && pidfd_ >= 0) {
                wasHostKilled_ = true;
                pidfdSendSignal(pidfd_, SIGKILL);
            }
            return;
        }
        const bool wasEmpty = convertOutputs_.empty();
        convertOutputs_.push_back(std::move(output));
        if (isExit) exitQueued_ = true;
        if (wasEmpty) wake = wake_;
    }
    if (wake) wake();
}

void SubprocessWorker::deliverLine(std::string_view line) {
    // A line with invalid bytes is dropped without a fault, as is one the decoders return nothing
    // for.
    if (!isValidUTF8Line(line)) return;
    std::string jobID;
    Kind kind;
    {
        std::lock_guard guard(lock_);
        jobID = jobID_;
        kind = kind_;
    }
    if (kind == Kind::generation) {
        if (auto output = decodeLocalWorkerOutput(line, jobID)) push(std::move(*output));
    } else {
        if (auto output = decodeLocalWorkerConvertOutput(line, jobID)) pushConvert(std::move(*output));
    }
}

void SubprocessWorker::readLoop(int out, int err, int pidfd) {
    std::string buffer;
    bool skippingLine = false;  // the rest of an overlong line is thrown away
    bool exited = false;
    int status = 0;
    bool signaled = false;
    std::vector<char> chunk(65536);
    // After the process ended, its output may stay open in a process it left behind: the reader
    // waits this long for the end of its output, then gives up on it.
    constexpr auto afterExit = std::chrono::milliseconds(2000);
    std::chrono::steady_clock::time_point exitedAt;

    // Runs until both pipes have ended and the process is reaped, in whatever order that happens.
    // A worker that closes its output but lives on is still waited for.
    while (out >= 0 || err >= 0 || !exited) {
        pollfd fds[3];
        int n = 0;
        int outIndex = -1, errIndex = -1, pidIndex = -1;
        if (out >= 0) {
            fds[n] = {out, POLLIN, 0};
            outIndex = n++;
        }
        if (err >= 0) {
            fds[n] = {err, POLLIN, 0};
            errIndex = n++;
        }
        if (!exited) {
            fds[n] = {pidfd, POLLIN, 0};
            pidIndex = n++;
        }
        // No time limit while the process lives. After its exit the limit shrinks: with output
        // arriving 500 ms later, the next poll waits at most 1500 ms.
        int timeout = -1;
        if (exited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exitedAt + afterExit -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) break;  // ended, and its output never closed

        // Any event counts, not just readable data: a hang-up or an error must also lead to a
        // read, which then reports the end.
        if (outIndex >= 0 && fds[outIndex].revents != 0) {
            const ssize_t got = ::read(out, chunk.data(), chunk.size());
            if (got > 0) {
                std::size_t start = 0;
                const std::string_view data(chunk.data(), static_cast<std::size_t>(got));
                while (start < data.size()) {
                    const auto newline = data.find('\n', start);
                    const auto piece = data.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                                            : newline - start);
                    // Lines may be spread over several reads: with "a" in the buffer, the chunk
                    // "b\nc" delivers "ab" and leaves "c" waiting.
                    if (!skippingLine) buffer.append(piece);
                    if (newline == std::string_view::npos) {
                        start = data.size();
                    } else {
                        if (!skippingLine) deliverLine(buffer);
                        buffer.clear();
                        skippingLine = false;
                        start = newline + 1;
                    }
                    // Bounds the memory an unfinished line can take. The loop reads on after the
                    // kill, but drops everything up to the next newline.
                    if (buffer.size() > maxLineBytes) {
                        buffer.clear();
                        buffer.shrink_to_fit();
                        skippingLine = true;
                        endForMisbehaving("The local worker wrote an output line longer than " +
                                          std::to_string(maxLineBytes / 1024) + " KiB and was stopped");
                    }
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A last line without a newline is still delivered when the output ends.
                if (!buffer.empty() && !skippingLine) deliverLine(buffer);
                buffer.clear();
                closeQuietly(out);
            }
        }
        if (errIndex >= 0 && fds[errIndex].revents != 0) {
            const ssize_t got = ::read(err, chunk.data(), chunk.size());
            if (got > 0) {
                const std::string_view data(chunk.data(), static_cast<std::size_t>(got));
                std::string jobID;
                {
                    std::lock_guard guard(lock_);
                    // The tail is kept as raw bytes and converted only at the end, so a character
                    // split between two reads is whole again there.
                    stderrTail_.append(data);
                    if (stderrTail_.size() > stderrTailBytes)
                        stderrTail_.erase(0, stderrTail_.size() - stderrTailBytes);
                    jobID = jobID_;
                }
                AppLogger::generation().debug("worker {}: {}", jobID, priv(replacingInvalidUTF8(data)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeQuietly(err);
            }
        }
        if (pidIndex >= 0 && fds[pidIndex].revents != 0) {
            siginfo_t info{};
            // This also reaps the process, which is why it happens only here once the reader runs.
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) {
                exited = true;
                exitedAt = std::chrono::steady_clock::now();
                signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
                // An exit code, or the signal's number when signaled is true: a process ended by
                // SIGKILL gives 9.
                status = info.si_status;
                std::lock_guard guard(lock_);
                running_ = false;
            } else if (errno != EINTR) {
                exited = true;
                exitedAt = std::chrono::steady_clock::now();
                // The process could not be waited for, so its real status is unknown; -1 makes it
                // count as a failure below.
                status = -1;
                std::lock_guard guard(lock_);
                running_ = false;
            }
        }
    }
    // A pipe is still open here if the loop gave up on it.
    closeQuietly(out);
    closeQuietly(err);

    std::string jobID, tail, fault;
    bool killed = false;
    {
        std::lock_guard guard(lock_);
        jobID = jobID_;
        tail = replacingInvalidUTF8(stderrTail_);
        killed = wasHostKilled_;
        fault = fault_;
    }
    // Called without the lock, on the reader thread and before the exit is queued, so the failure
    // is reported by the time the caller sees the end. A plain exit with status 0 is not reported.
    if ((status != 0 || signaled) && failureSink_) failureSink_(jobID, status, signaled, tail, killed);
    LocalWorkerExit exit{status, signaled, fault};
    // Read without the lock: launch sets kind_ before this thread starts.
    if (kind_ == Kind::generation)
        push(LocalWorkerOutput{exit});
    else
        pushConvert(LocalWorkerConvertOutput{exit});
}

// Takes the same values in the same order as readLoop passes to failureSink_.
void SubprocessWorker::logExit(const std::string& jobID, int status, bool signaled, const std::string& tail,
                               bool killed) {
    const std::string suffix = tail.empty() ? std::string() : "; stderr tail: " + tail;
#ifdef VARDEL_SANITIZER_BUILD
    // A sanitizer build is a developer's and never shipped: the end of its worker's report (the
    // sanitizer writes it to standard error) is shown in the log, not redacted.
    const std::string& shown = suffix;
#else
    const auto shown = priv(suffix);
#endif
    // An end the application caused is ordinary news; any other is logged as an error.
    if (killed)
        AppLogger::generation().info("worker {} was killed by the app, status {} (signaled: {}){}", jobID, status,
                                     signaled, shown);
    else
        AppLogger::generation().error("worker {} exited with status {} (signaled: {}){}", jobID, status, signaled,
                                      shown);
}

}  // namespace vardel
