// The worker process against a scripted stand-in worker that misbehaves on purpose: lines split
// and joined, garbage, a 100 MB line without a line feed, a flood of output, a worker that never
// reads its input, one that never exits, a long standard error, output that outlives the process,
// a "next" that switches jobs; and the runtimes with a stand-in Python interpreter.

#include "Vardel/local/subprocess_worker.h"

#include "Vardel/support/app_logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace vardel {
namespace {

// The sanitizer variables of this process's environment that a sanitizer build hands on to the worker.
std::map<std::string, std::string> sanitizerVariables() {
    std::map<std::string, std::string> found;
#ifdef VARDEL_SANITIZER_BUILD
    // Without VARDEL_SANITIZER_BUILD the map stays empty, so merging it into an expected
    // environment changes nothing. With it, only variables that are set are copied; an unset one
    // gets no entry.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "OMP_NUM_THREADS"})
        if (const char* value = std::getenv(name)) found[name] = value;
#endif
    return found;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in's runtime: its mode and a search path, nothing else.
LocalWorkerRuntime standIn(const std::string& mode) {
    LocalWorkerRuntime runtime;
    runtime.executableURL = fs::path(VARDEL_LOCAL_TEST_SCRIPTS) / "standin_worker.sh";
    runtime.environment = {{"STANDIN_MODE", mode}, {"PATH", "/usr/bin:/bin"}};
    return runtime;
}

// The default job ID matches the "J" that the tests hand to outputStream as the job to follow.
// Tests that need another job or a large first line change just that field.
LocalWorkerRequest request(const std::string& jobID = "J") {
    LocalWorkerRequest r;
    r.jobID = jobID;
    r.modelDirectory = "/m";
    r.prompt = "p";
    r.outputPath = "/o.png";
    return r;
}

// One call of the worker's failure sink, with its arguments in order. The flag killed tells a
// worker ended by this process from one that ended by itself; signaled alone cannot, as it only
// says that a signal ended it.
struct FailureCall {
    std::string jobID;
    int status;
    bool signaled;
    std::string tail;
    bool killed;
};

// Collects what a worker delivers, waiting on its wake calls.
class Collector {
public:
    // The sink captures this and uses mutex_ and failures. That works because worker is declared
    // last and so constructed last: both members exist before the worker can call.
    explicit Collector(LocalWorkerRuntime runtime)
        : worker(std::move(runtime), [this](const std::string& j, int s, bool sig, const std::string& t, bool k) {
              std::lock_guard guard(mutex_);
              failures.push_back({j, s, sig, t, k});
          }) {}

    // The returned callback keeps a bare pointer to this Collector, so the worker must not call it
    // after the Collector is gone; the member order at the end of the class sees to that. Wakes
    // are counted rather than flagged, so a waiter only has to compare against the number it saw.
    SubprocessWorker::Wake wake() {
        return [this] {
            std::lock_guard guard(mutex_);
            ++wakes_;
            changed_.notify_all();
        };
    }

    // Takes outputs until the exit arrives (or a generous limit runs out).
    bool waitForExit(std::chrono::seconds limit = 60s) {
        // A steady clock keeps the limit independent of changes to the system time. The deadline
        // is looked at only after outputs were taken, so an exit that is already queued still
        // counts when time has run out.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Each round empties the queue completely before looking for the exit. Events go into
            // the public list in the order of delivery, and what a test collected by hand before
            // this call stays in front of them.
            for (auto& o : worker.takeOutputs()) {
                if (auto* e = std::get_if<LocalWorkerExit>(&o)) exit = *e;
                else events.push_back(std::get<LocalWorkerEvent>(o));
            }
            if (exit) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::unique_lock lock(mutex_);
            // A wake that arrives between takeOutputs and this line is already part of seen and
            // does not end the wait. The 50 ms timeout bounds that delay, after which the queue is
            // read again.
            const int seen = wakes_;
            // A worker made without this wake is looked at now and then.
            changed_.wait_for(lock, 50ms, [&] { return wakes_ != seen; });
        }
    }

    // Returns a copy made under the lock, since the sink may run on another thread. Tests read it
    // right after waitForExit, so they also rely on the sink having been called before the exit
    // can be taken.
    std::vector<FailureCall> failureCalls() {
        std::lock_guard guard(mutex_);
        return failures;
    }

private:
    // Guards wakes_ and failures, which the worker's callbacks write. The lists events and exit
    // need no lock: only the thread of the test touches them.
    std::mutex mutex_;
    std::condition_variable changed_;
    int wakes_ = 0;
    std::vector<FailureCall> failures;

public:
    std::vector<LocalWorkerEvent> events;
    std::optional<LocalWorkerExit> exit;
    // Last: it goes first, waiting for its reader, whose wake-ups use the members above.
    SubprocessWorker worker;
};

// Peak resident memory of this process in KiB, or -1 if the line is not there. The peak never
// falls while the process runs, so the difference of two readings is how far it rose in between.
long highWaterKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The prefix "VmHWM:" has six characters. From a line such as "VmHWM:   51200 kB" stol gets
    // the rest, skips the blanks and stops at the unit, giving 51200.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(SubprocessWorker, LinesSplitAndJoinedBecomeEventsAndTheExitComesLastOnce) {
    ScopedLogCapture logs;
    Collector c(standIn("events"));
    c.worker.outputStream(request(), "J", c.wake());
    ASSERT_TRUE(c.waitForExit());
    using E = LocalWorkerEvent;
    EXPECT_EQ(c.events, (std::vector<E>{E{E::Started{false}}, E{E::Loaded{7}}, E{E::Progress{1, 2}},
                                        E{E::Progress{2, 2}}, E{E::Done{"/o.png", 0, 0, 0}}}));
    // The three values are the exit status, whether a signal ended the process, and the fault
    // text, which stays empty when the worker was not stopped for breaking a limit.
    EXPECT_EQ(*c.exit, (LocalWorkerExit{0, false, ""}));
    // A clean exit never reaches the failure sink; standard error was logged at debug level.
    EXPECT_TRUE(c.failureCalls().empty());
    bool logged = false;
    for (const auto& l : logs.lines("Generation"))
        logged = logged || (l.level == LogLevel::debug && l.message.find("worker J: ") == 0);
    EXPECT_TRUE(logged);
    // waitForExit has already taken the exit, so an empty queue here shows that nothing follows
    // it, neither a late event nor a second exit.
    EXPECT_TRUE(c.worker.takeOutputs().empty());
    EXPECT_FALSE(c.worker.isRunning());
}

TEST(SubprocessWorker, GarbageIsDroppedAndAFailedExitReachesTheSinkOnce) {
    Collector c(standIn("garbage"));
    c.worker.outputStream(request(), "J", c.wake());
    ASSERT_TRUE(c.waitForExit());
    EXPECT_EQ(c.events, (std::vector<LocalWorkerEvent>{LocalWorkerEvent{LocalWorkerEvent::Started{}}}));
    EXPECT_EQ(*c.exit, (LocalWorkerExit{3, false, ""}));
    auto failures = c.failureCalls();
    // An ASSERT, because failures[0] below would read past the end of an empty vector. The same
    // holds for the other size checks before an index.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].status, 3);
    EXPECT_FALSE(failures[0].killed);
}

// Two ways to produce too much: a single line beyond the line cap, and more events than the queue
// may hold. Both must end in a kill with their own fault text, while the memory of this process
// stays bounded.
TEST(SubprocessWorker, MisbehavingWorkersAreEndedWithAClearReasonAndBoundedMemory) {
    struct Case {
        const char* mode;
        const char* fault;
    };
    const Case cases[] = {
        {"hugeline", "The local worker wrote an output line longer than 1024 KiB and was stopped"},
        {"flood", "The local worker sent more output than was read and was stopped"},
    };
    for (const auto& kase : cases) {
        // Read anew in each round, so growth in the first case is not charged to the second. The
        // bound of 48 * 1024 KiB is 48 MiB, less than half of what the long line sends.
        const long before = highWaterKiB();
        Collector c(standIn(kase.mode));
        // Set before outputStream, so the small cap already holds when the first output arrives.
        c.worker.maxQueuedOutputs = 64;
        // Nobody takes outputs while the flood runs: the queue must stay capped by itself.
        c.worker.outputStream(request(), "J", [] {});
        // The wake given above does nothing, so the end is found by polling isRunning. Taking
        // outputs in this loop would drain the queue and keep the flood from ever reaching its
        // cap.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (c.worker.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(c.waitForExit()) << kase.mode;
        EXPECT_EQ(c.exit->fault, kase.fault) << kase.mode;
        EXPECT_TRUE(c.exit->signaled) << kase.mode;
        // With signaled true the status is the signal number, and 9 is SIGKILL.
        EXPECT_EQ(c.exit->status, 9) << kase.mode;
        // The exit is kept apart from events, so this bounds the events alone: at most the 64 that
        // the queue was allowed to hold.
        EXPECT_LE(c.events.size(), 64u) << kase.mode;
        // 100 MB went through the pipe; the reader kept at most a line's cap of it.
        EXPECT_LT(highWaterKiB() - before, 48 * 1024) << kase.mode;
        ASSERT_EQ(c.failureCalls().size(), 1u);
        EXPECT_TRUE(c.failureCalls()[0].killed);
    }
}

TEST(SubprocessWorker, AWorkerThatNeverReadsItsFirstLineIsKilledAndReaped) {
    Collector c(standIn("neverread"));
    // Short, because the test has to sit through it: the write of the first line blocks once the
    // pipe is full, and only this timeout ends it.
    c.worker.inputWriteTimeout = 300ms;
    auto big = request();
    big.prompt = std::string(1 << 20, 'x');  // far more than a pipe holds
    try {
        // The first line is written inside this call, so the timeout surfaces here as an exception
        // and not as an output.
        c.worker.outputStream(big, "J", c.wake());
        FAIL() << "the first line was taken";
    } catch (const LocalWorkerError& e) {
        EXPECT_EQ(e.errorCase(), LocalWorkerError::Case::inputNotRead);
        EXPECT_STREQ(e.what(), "The local worker stopped reading its input and was stopped");
    }
    // The exception does not replace the exit. The process had started, so its end is still
    // delivered through the queue, and waiting for it shows that it was reaped.
    ASSERT_TRUE(c.waitForExit());
    EXPECT_TRUE(c.exit->signaled);
    EXPECT_EQ(c.exit->status, 9);
    EXPECT_FALSE(c.worker.isRunning());
    EXPECT_TRUE(c.worker.wasHostKilled());
}

TEST(SubprocessWorker, KillEndsAWorkerThatNeverExitsAndItsTailIsLoggedAsKilledByTheApp) {
    ScopedLogCapture logs;
    Collector c(standIn("neverexit"));
    c.worker.outputStream(request(), "J", c.wake());
    // Wait for its first event, so it sits in its endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Outputs are taken by hand, as waitForExit would wait for an exit that is not coming yet.
    // This loop keeps events only: an exit taken here would be lost and the later waitForExit
    // would run into its limit.
    while (c.events.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto& o : c.worker.takeOutputs())
            if (auto* e = std::get_if<LocalWorkerEvent>(&o)) c.events.push_back(*e);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(c.events.size(), 1u);
    c.worker.closeInput();
    EXPECT_THROW(c.worker.next(request("K")), LocalWorkerError);
    c.worker.kill();
    ASSERT_TRUE(c.waitForExit());
    // The fault is empty although the status is 9: a kill the caller asked for is no fault, unlike
    // one for an overlong line or a flood.
    EXPECT_EQ(*c.exit, (LocalWorkerExit{9, true, ""}));
    auto failures = c.failureCalls();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].killed);
    EXPECT_TRUE(failures[0].signaled);
    EXPECT_EQ(failures[0].tail, "still here\n");

    // The Collector's sink only records, so the log line is produced by calling logExit directly
    // with the values the sink has just received.
    SubprocessWorker::logExit("J", 9, true, "still here\n", true);
    bool killedLine = false;
    for (const auto& l : logs.lines("Generation"))
        killedLine = killedLine || (l.level == LogLevel::info && l.message.find("worker J was killed by the app, status 9 (signaled: true)") == 0);
    EXPECT_TRUE(killedLine);
}

TEST(SubprocessWorker, TheTailKeepsTheLast4096BytesOfStandardError) {
    Collector c(standIn("stderr"));
    c.worker.outputStream(request(), "J", c.wake());
    ASSERT_TRUE(c.waitForExit());
    auto failures = c.failureCalls();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].status, 5);
    ASSERT_EQ(failures[0].tail.size(), 4096u);
    const std::string last = "line 199 of diagnostics that fill the error stream well past its kept tail\n";
    // The last line is 75 bytes long with its line feed, so the comparison starts at byte 4096 -
    // 75 = 4021. The size check above has to come first: with a shorter tail that offset could lie
    // past its end and substr would throw.
    EXPECT_EQ(failures[0].tail.substr(4096 - last.size()), last);
}

TEST(SubprocessWorker, OutputThatOutlivesTheProcessStillComesBeforeTheExit) {
    Collector c(standIn("lingering"));
    c.worker.outputStream(request(), "J", c.wake());
    ASSERT_TRUE(c.waitForExit());
    // waitForExit stops at the batch that holds the exit, so an event delivered in a later batch
    // would be missing here. Finding the loaded event shows that the exit was held back until the
    // remaining output was read.
    EXPECT_EQ(c.events, (std::vector<LocalWorkerEvent>{LocalWorkerEvent{LocalWorkerEvent::Loaded{0}}}));
    EXPECT_EQ(c.exit->status, 0);
}

TEST(SubprocessWorker, NextSwitchesTheFollowedJob) {
    Collector c(standIn("next"));
    c.worker.outputStream(request("J"), "J", c.wake());
    // Sent at once, without waiting for an event of J, so the switch races with J's first output.
    // The comparison below therefore leaves started events out.
    c.worker.next(request("K"));
    ASSERT_TRUE(c.waitForExit());
    using E = LocalWorkerEvent;
    // J's started may come before or after the switch; J's late progress never comes.
    std::vector<E> withoutStart;
    for (const auto& e : c.events)
        if (!(e == E{E::Started{}})) withoutStart.push_back(e);
    // Only the done event of K is left: after the switch, lines that carry J's ID are no longer
    // delivered.
    EXPECT_EQ(withoutStart, (std::vector<E>{E{E::Done{"k.png", 0, 0, 0}}}));
}

TEST(SubprocessWorker, AWorkerThatCannotStartThrowsAndStaysIdle) {
    LocalWorkerRuntime missing;
    missing.executableURL = "/nonexistent/lumagen";
    SubprocessWorker worker(missing, {});
    try {
        worker.outputStream(request(), "J", {});
        FAIL();
    } catch (const LocalWorkerError& e) {
        // A program that cannot be started is reported by outputStream itself, so the caller needs
        // no exit to learn of it. Afterwards the worker has neither a process nor an input, and
        // next refuses with the same exception type.
        EXPECT_EQ(e.errorCase(), LocalWorkerError::Case::launchFailed);
    }
    EXPECT_FALSE(worker.isRunning());
    EXPECT_THROW(worker.next(request()), LocalWorkerError);
    // Without an input nothing is written and nothing thrown.
    EXPECT_NO_THROW(LocalWorkerCancel{}.write(worker));
}

// A throwaway folder tree with the places where both runtimes look, but without any program in
// them. Each test adds the files it needs through write, and the destructor removes the whole
// tree.
class TemporaryBundle {
public:
    TemporaryBundle() {
        // The process ID keeps test programs that run side by side apart, and the counter does so
        // for several bundles within one program. A folder left by an earlier process with the
        // same ID is cleared next.
        root = fs::temp_directory_path() / ("vardel-bundle-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(root);
        fs::create_directories(root / "native");
        fs::create_directories(root / "LocalWorker" / "python" / "bin");
        bundle.nativeDirectory = root / "native";
        bundle.pythonDirectory = root / "LocalWorker";
        bundle.temporaryDirectory = root / "tmp";
        bundle.homeDirectory = "/home/someone";
        bundle.applicationSupportDirectory = root / "support";
    }
    ~TemporaryBundle() { fs::remove_all(root); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    // Replaces the file if it exists, so a test can take one path through several states. The
    // folder must already exist. The temporary stream closes at the end of its statement, so the
    // text is written, and the file no longer open for writing, before its mode is set or it is
    // started.
    void write(const fs::path& path, const std::string& text, bool executable) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), executable ? 0755 : 0644);
    }
    fs::path root;
    LocalWorkerBundle bundle;
};

// A program of a build tree (known by its CMakeCache.txt, wherever the tree lies) without an
// installed lumagen beside it takes the tree's own; an installed layout keeps its libexec folder.
TEST(LocalWorkerRuntime, AProgramOfABuildTreeFindsTheTreesWorkerAndAnInstalledOneItsOwn) {
    TemporaryBundle b;
    fs::create_directories(b.root / "tree" / "Vardel" / "shell");
    b.write(b.root / "tree" / "CMakeCache.txt", "# a build tree\n", false);
    // The program's folder lies two levels below CMakeCache.txt, so the tree must be recognised
    // from further up than the direct parent.
    const auto inTree = LocalWorkerBundle::application(b.root / "tree" / "Vardel" / "shell", "/tmp/w", "/tmp/s");
    EXPECT_NE(inTree.nativeDirectory, b.root / "tree" / "libexec" / "vardel");
    // rfind with position 0 can match only at the start, which makes this a "begins with" check.
    // The slash added to the root keeps a sibling folder whose name merely starts with "tree" from
    // passing.
    EXPECT_EQ(inTree.nativeDirectory.string().rfind((b.root / "tree").string() + "/", 0), 0u) << inTree.nativeDirectory;
#ifdef VARDEL_LOCAL_LUMAGEN
    // This build's programs find the lumagen it built, in the same place of the moved tree.
    const fs::path built = fs::path(VARDEL_LOCAL_LUMAGEN).parent_path();
    EXPECT_EQ(LocalWorkerBundle::application(fs::path(VARDEL_BINARY_DIR) / "Vardel", "/tmp/w", "/tmp/s").nativeDirectory,
              built);
    // Only the part below the build folder is carried over: a lumagen built in a/b below
    // VARDEL_BINARY_DIR is expected in a/b below the moved tree.
    EXPECT_EQ(inTree.nativeDirectory, b.root / "tree" / fs::relative(built, VARDEL_BINARY_DIR));
#endif

    fs::create_directories(b.root / "prefix" / "bin");
    fs::create_directories(b.root / "prefix" / "libexec" / "vardel");
    const auto installed = LocalWorkerBundle::application(b.root / "prefix" / "bin", "/tmp/w", "/tmp/s");
    EXPECT_EQ(installed.nativeDirectory, b.root / "prefix" / "libexec" / "vardel");

    // An installed lumagen comes first, also inside a build tree.
    fs::create_directories(b.root / "tree" / "libexec" / "vardel");
    b.write(b.root / "tree" / "libexec" / "vardel" / "lumagen", "#!/bin/sh\n", true);
    // Starts in tree/Vardel and not in its shell folder, so that libexec lies beside the program's
    // folder just as it lies beside bin in the prefix layout.
    const auto both = LocalWorkerBundle::application(b.root / "tree" / "Vardel", "/tmp/w", "/tmp/s");
    EXPECT_EQ(both.nativeDirectory, b.root / "tree" / "libexec" / "vardel");
}

TEST(LocalWorkerRuntime, KindsFollowWhatTheBundleHolds) {
    TemporaryBundle b;
    EXPECT_EQ(LocalWorkerRuntime::preferredKind(b.bundle), std::nullopt);

    b.write(b.root / "native" / "lumagen", "#!/bin/sh\n", false);
    EXPECT_FALSE(LocalWorkerRuntime::native(b.bundle)) << "not executable";
    // The executable bit is set here, but the interpreter named in the first line does not exist.
    // native must therefore look at more than the file mode.
    b.write(b.root / "native" / "lumagen", "#!/nonexistent/interpreter\n", true);
    EXPECT_FALSE(LocalWorkerRuntime::native(b.bundle)) << "the loader cannot start it";
    b.write(b.root / "native" / "lumagen", "#!/bin/sh\n", true);
    auto native = LocalWorkerRuntime::native(b.bundle);
    ASSERT_TRUE(native);
    EXPECT_TRUE(native->arguments.empty());
    std::map<std::string, std::string> expected{{"TMPDIR", (b.root / "tmp").string()}, {"HOME", "/home/someone"}};
    // merge never overwrites a key that is already there. The comparison that follows is for
    // equality, so one variable too many in the worker's environment fails as surely as a missing
    // one.
    expected.merge(sanitizerVariables());
    EXPECT_EQ(native->environment, expected);
    EXPECT_EQ(LocalWorkerRuntime::preferredKind(b.bundle), LocalRuntimeKind::native);

    b.write(b.root / "LocalWorker" / "python" / "bin" / "python3.12", "#!/bin/sh\n", true);
    EXPECT_FALSE(LocalWorkerRuntime::python(b.bundle)) << "no script";
    // The script is an argument of the interpreter and not started itself, so it needs no
    // executable bit, unlike lumagen and python3.12.
    b.write(b.root / "LocalWorker" / "vardel_mlx_worker.py", "", false);
    ASSERT_TRUE(LocalWorkerRuntime::python(b.bundle));
    EXPECT_EQ(LocalWorkerRuntime::preferredKind(b.bundle), std::nullopt) << "both present";
    fs::remove(b.root / "native" / "lumagen");
    // preferredKind names a kind only if exactly one runtime is usable. It is empty both for none
    // and for two, so a caller cannot tell these cases apart by it.
    EXPECT_EQ(LocalWorkerRuntime::preferredKind(b.bundle), LocalRuntimeKind::python);
}

TEST(LocalWorkerRuntime, ThePythonRuntimeStartsTheInterpreterWithTheScriptAndSevenVariables) {
    TemporaryBundle b;
    // The stand-in interpreter answers with its arguments and its exported variables.
    b.write(b.root / "LocalWorker" / "python" / "bin" / "python3.12",
            "#!/bin/sh\nread -r request\n"
            "printf '{\"event\":\"error\",\"jobID\":\"J\",\"message\":\"%s\",\"version\":2}\\n' \"$*\"\n"
            "export -p >&2\nexit 1\n",
            true);
    b.write(b.root / "LocalWorker" / "vardel_mlx_worker.py", "", false);
    auto runtime = LocalWorkerRuntime::python(b.bundle);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->environment.size(), 7u);
    EXPECT_EQ(runtime->environment.at("HF_HOME"), (b.root / "support" / "LocalModels" / "hf").string());

    Collector c(*runtime);
    c.worker.outputStream(request(), "J", c.wake());
    ASSERT_TRUE(c.waitForExit());
    const std::string script = (b.root / "LocalWorker" / "vardel_mlx_worker.py").string();
    EXPECT_EQ(c.events, (std::vector<LocalWorkerEvent>{LocalWorkerEvent{LocalWorkerEvent::Error{"-I -B " + script}}}));
    auto failures = c.failureCalls();
    ASSERT_EQ(failures.size(), 1u);
    for (const char* variable : {"PYTHONDONTWRITEBYTECODE", "HF_HOME", "HF_HUB_OFFLINE", "HF_HUB_DISABLE_TELEMETRY",
                                 "TOKENIZERS_PARALLELISM", "TMPDIR", "HOME"})
        EXPECT_NE(failures[0].tail.find(std::string(variable) + "="), std::string::npos) << variable;
    EXPECT_EQ(failures[0].tail.find("STANDIN_MODE"), std::string::npos);
    EXPECT_EQ(failures[0].tail.find("PATH="), std::string::npos);
}

TEST(LocalWorkerRuntime, SanitizerOptionsReachTheWorkerOnlyInASanitizerBuild) {
    TemporaryBundle b;
    b.write(b.root / "native" / "lumagen", "#!/bin/sh\n", true);
    const char* names[] = {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "OMP_NUM_THREADS"};
    // An empty optional means the variable was not set, which differs from being set to an empty
    // text. Restoring needs that difference to choose between setenv and unsetenv.
    std::map<std::string, std::optional<std::string>> before;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        before[name] = value ? std::optional<std::string>(value) : std::nullopt;
        ::setenv(name, before[name] ? before[name]->c_str() : "probe=1", 1);
    }
    // The sanitizer variables are read during this call, so the probe values have to be in place
    // around it. They are restored before the first ASSERT, which would otherwise leave the
    // function with the changed environment still in force.
    const auto native = LocalWorkerRuntime::native(b.bundle);
    for (const char* name : names) {
        if (before[name]) ::setenv(name, before[name]->c_str(), 1);
        else ::unsetenv(name);
    }
    ASSERT_TRUE(native);
    for (const char* name : names) {
        const auto found = native->environment.find(name);
#ifdef VARDEL_SANITIZER_BUILD
        ASSERT_NE(found, native->environment.end()) << name;
        // A variable that was set before keeps its own value throughout, since replacing the
        // options of a running sanitizer build is avoided; only one that was unset carries the
        // probe.
        EXPECT_EQ(found->second, before[name].value_or("probe=1")) << name;
#else
        EXPECT_EQ(found, native->environment.end()) << name;
#endif
    }
    EXPECT_EQ(native->environment.count("PATH"), 0u);
}

TEST(LocalWorkerRuntime, OnlyTheWorkersOwnSwitchesReachItFromTheProgramsEnvironment) {
    std::string entries[] = {"VARDEL_WORKER_ZIMAGE_ARCHITECTURE=tiny",
                             "VARDEL_WORKER_THREADS=2",
                             "VARDEL_WORKER_THREADS=9",  // a repeated name: the first holds
                             "VARDEL_WORKER_=empty name",
                             "VARDEL_WORKER_bad-name=x",
                             "VARDEL_WORKER_NOVALUE",
                             "VARDEL_WORKERS=x",
                             "LD_PRELOAD=/tmp/evil.so",
                             "PATH=/usr/bin",
                             "VARDEL_UPSCALER_PINS=/tmp/pins.json",
                             "VARDEL_WORKER_EMPTY="};
    // Built like the environ array: pointers to NAME=value texts, closed by a null pointer that
    // ends the scan. The pointers lead into entries, which must stay alive and unchanged while
    // they are used.
    std::vector<char*> environment;
    for (auto& e : entries) environment.push_back(e.data());
    environment.push_back(nullptr);
    // Three of the eleven entries remain. VARDEL_WORKERS lacks the underscore of the prefix,
    // VARDEL_WORKER_ has no name after it, and NOVALUE has no equals sign. An empty value is still
    // a value, so VARDEL_WORKER_EMPTY stays.
    EXPECT_EQ(workerSwitchesOf(environment.data()),
              (std::map<std::string, std::string>{{"VARDEL_WORKER_EMPTY", ""},
                                                  {"VARDEL_WORKER_THREADS", "2"},
                                                  {"VARDEL_WORKER_ZIMAGE_ARCHITECTURE", "tiny"}}));
    EXPECT_TRUE(workerSwitchesOf(nullptr).empty());

    // The program's own environment is read when the bundle is made, and both runtimes carry it.
    ::setenv("VARDEL_WORKER_KLEIN_ARCHITECTURE", "tiny", 1);
    const auto application = LocalWorkerBundle::application("/nonexistent/bin", "/tmp/w", "/tmp/s");
    ::unsetenv("VARDEL_WORKER_KLEIN_ARCHITECTURE");
    // The variable has already been removed from the environment at this point, so finding it
    // shows that the bundle holds its own copy.
    EXPECT_EQ(application.workerSwitches.count("VARDEL_WORKER_KLEIN_ARCHITECTURE"), 1u);
    EXPECT_EQ(application.workerSwitches.count("PATH"), 0u);

    TemporaryBundle b;
    b.bundle.workerSwitches = {{"VARDEL_WORKER_THREADS", "2"}};
    b.write(b.root / "native" / "lumagen", "#!/bin/sh\n", true);
    auto native = LocalWorkerRuntime::native(b.bundle);
    ASSERT_TRUE(native);
    std::map<std::string, std::string> expected{{"TMPDIR", (b.root / "tmp").string()},
                                                {"HOME", "/home/someone"},
                                                {"VARDEL_WORKER_THREADS", "2"}};
    // A sanitizer build hands its sanitizer's options on (the test runs under them there).
    expected.merge(sanitizerVariables());
    EXPECT_EQ(native->environment, expected);
    b.write(b.root / "LocalWorker" / "python" / "bin" / "python3.12", "#!/bin/sh\n", true);
    b.write(b.root / "LocalWorker" / "vardel_mlx_worker.py", "", false);
    auto python = LocalWorkerRuntime::python(b.bundle);
    ASSERT_TRUE(python);
    // The seven variables of the Python runtime and the one switch from the bundle.
    EXPECT_EQ(python->environment.size(), 8u);
    EXPECT_EQ(python->environment.at("VARDEL_WORKER_THREADS"), "2");
}

}  // namespace
}  // namespace vardel
