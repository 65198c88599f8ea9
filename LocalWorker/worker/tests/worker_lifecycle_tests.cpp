// Black-box tests of the worker's life cycle: SIGTERM, the parent-grace timer, closed streams and
// lines that are not what they should be.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <sys/wait.h>

#include "worker_test_support.h"

namespace lumagen::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using WorkerLifecycle = WorkerTest;

// Polls for a file with a time limit (the worker creates it while the test waits).
bool waitForFile(const fs::path& path, std::chrono::milliseconds limit = defaultWait) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Existence is all this proves: the worker may still be writing the file when the wait
        // ends.
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(WorkerLifecycle, SigtermWhileIdleExitsAtOnceWithoutEvents) {
    {
        LumagenProcess worker(environment());
        // "reuse" keeps the worker alive after the job, so the signal finds it idle and not
        // already exiting.
        worker.sendLine(generation("t", {{"reuse", true}}));
        ASSERT_TRUE(worker.waitForTerminal("t"));
        // Counted before the signal and compared after the exit, so an event written during
        // shutdown would show.
        std::size_t before = worker.events().size();
        worker.signal(SIGTERM);
        EXPECT_EQ(worker.waitForExit(), 0);
        EXPECT_EQ(worker.events().size(), before);
    }
    {
        // Before the first line: nothing was started, nothing is written.
        LumagenProcess worker(environment());
        // A SIGTERM that came before the worker handles it would kill the process by default, and
        // the exit status could not be 0.
        ASSERT_TRUE(worker.waitUntilTerminationIsHandled());
        worker.signal(SIGTERM);
        EXPECT_EQ(worker.waitForExit(), 0);
        EXPECT_TRUE(worker.events().empty());
    }
}

TEST_F(WorkerLifecycle, SigtermDuringStepsCancelsAndStopsTheReuseLoop) {
    // 30 steps of 300 ms take about 9 s, so a signal sent at the first progress event lands well
    // inside the run.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "300"}}));
    worker.sendLine(generation("t", {{"reuse", true}, {"family", "z-image-base"}, {"steps", 30}}));
    ASSERT_TRUE(worker.waitForEvent("t", "progress"));
    worker.signal(SIGTERM);
    auto terminal = worker.waitForTerminal("t");
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["event"], "cancelled");
    // The input was not closed and "reuse" is set, so the exit shows that the signal also ended
    // the wait for a next job.
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(WorkerLifecycle, GraceTimerAfterSigtermRemovesPreviewsAndExitsThree) {
    // The engine sits in a long decode (no cancellation check) with a preview on disk.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_DECODE_MS", "600000"},
                                       {"VARDEL_WORKER_PARENT_GRACE_MS", "200"}}));
    worker.sendLine(generation("g", {{"preview", true}, {"steps", 4}}));
    // The signal has to wait for this line: sent earlier, it could reach the steps, where the job
    // can still be cancelled and the timer would not be what ends it.
    ASSERT_TRUE(worker.waitForStandardError("phase: decode\n"));
    const std::string out = output("g.png").string();
    EXPECT_TRUE(fs::exists(out + ".preview"));
    worker.signal(SIGTERM);
    // Status 3 marks an end by the grace timer (200 ms here, against a decode of 600 s); a
    // cancelled job ends with 0.
    EXPECT_EQ(worker.waitForExit(), 3);
    auto terminal = worker.eventsOf("g").back();
    EXPECT_EQ(terminal, (json{{"version", 2}, {"jobID", "g"}, {"event", "error"},
                              {"message", "Worker stopped: the host went away"}}));
    // The empty suffix stands for the output itself, so neither the image nor its temporary files
    // may remain.
    for (const char* suffix : {"", ".partial", ".preview", ".preview.partial"})
        EXPECT_FALSE(fs::exists(out + suffix)) << suffix;
}

TEST_F(WorkerLifecycle, GraceTimerDuringThePublishPauseWinsTheRace) {
    // The output is written to ".partial" and waits before its rename; the parent goes away.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_PUBLISH_PAUSE_MS", "600000"},
                                       {"VARDEL_WORKER_PARENT_GRACE_MS", "200"}}));
    worker.sendLine(generation("p"));
    const std::string out = output("p.png").string();
    ASSERT_TRUE(waitForFile(out + ".partial"));
    // The end of the input counts as the host going away, just as SIGTERM does, and starts the
    // same timer.
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 3);
    // One progress event for each of the 4 default steps, then the error as the single terminal
    // event: no "done" may slip in before it.
    EXPECT_EQ(worker.eventNames("p"), (std::vector<std::string>{"started", "loaded", "progress", "progress", "progress",
                                                                "progress", "error"}));
    EXPECT_EQ(worker.eventsOf("p").back()["message"], "Worker stopped: the host went away");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
}

TEST_F(WorkerLifecycle, ClosedStandardOutputDoesNotStopTheWorker) {
    // With its output closed the worker's events cannot be read, so this test follows the jobs
    // through the files they publish and through standard error.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "20"}}), LumagenProcess::Output::closed);
    worker.sendLine(generation("o", {{"reuse", true}, {"preview", true}}));
    worker.sendLine(next(generation("o2")));
    // The second image can appear only if the worker outlived the failed event writes of the first
    // job.
    ASSERT_TRUE(waitForFile(output("o2.png")));
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 0);
    EXPECT_TRUE(fs::exists(output("o.png")));
    EXPECT_NE(worker.standardError().find("phase: publish\n"), std::string::npos);
}

TEST_F(WorkerLifecycle, SigtermReachesAWorkerBlockedOnAFullOutputPipe) {
    // The error line (over a megabyte) fills the pipe that the parent never reads; the job thread
    // stays in its write, and SIGTERM must still end the process.
    LumagenProcess worker(environment(), LumagenProcess::Output::unread);
    worker.sendLine(generation("b", {{"family", std::string(1 << 20, 'f')}}));
    // Without this wait the signal could arrive before the pipe is full, and the test would pass
    // without a blocked write.
    ASSERT_TRUE(worker.waitUntilBlockedWritingOutput());
    worker.signal(SIGTERM);
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(WorkerLifecycle, UnusableFirstLines) {
    // A good request, so that in the cases that wrap or pad it the wrapping or padding is the one
    // thing wrong.
    const std::string valid = generation("x").dump();
    struct Case {
        const char* name;
        // A std::string and not a C string, as one case carries a NUL byte in the middle.
        std::string bytes;  // written, then standard input is closed
        std::string jobID;
        std::string message;
    };
    // The expected jobID tells how far a line got. A line refused as JSON answers with an empty
    // id, even where an id can be seen in it; a parsed one answers with its own id, the integer 7
    // as "7". The type is checked before the version: the "next" line has no version either, yet
    // its type is reported. The cache limit 8796093022208 is 2^43, and times 2^20 bytes it makes
    // 2^63, one more than a signed 64-bit integer holds. The side 8208 is 513 x 16, so it breaks
    // only the upper bound.
    const std::vector<Case> cases = {
        {"empty input", "", "", "Invalid request"},
        {"not JSON", "hello\n", "", "Invalid request"},
        {"top-level array", "[" + valid + "]\n", "", "Invalid request"},
        {"jobID of another type", R"({"jobID":true,"version":2})" "\n", "", "Invalid request"},
        {"invalid UTF-8", R"({"jobID":"a)" "\xff" R"(","version":2})" "\n", "", "Invalid request"},
        {"NUL byte", std::string(R"({"jobID":"a"})") + '\0' + R"(,"x":1)" "\n", "", "Invalid request"},
        {"duplicate keys", R"({"jobID":"a","jobID":"b","version":2})" "\n", "", "Invalid request"},
        {"line over the size limit", std::string(70 * 1024 * 1024, ' ') + valid + "\n", "", "Invalid request"},
        {"nested a million levels deep",
         R"({"jobID":"d","version":2,"x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}\n", "",
         "Invalid request: the line nests its values more than 256 levels deep"},
        {"unsupported type", R"({"type":"next","jobID":"a"})" "\n", "a", "Unsupported request type 'next'"},
        {"type that is not a string", R"({"type":5,"jobID":"a"})" "\n", "a", "Unsupported request type 5"},
        {"no version", R"({"jobID":7})" "\n", "7", "Unsupported contract version None"},
        {"version as text", R"({"jobID":"v","version":"2"})" "\n", "v", "Unsupported contract version '2'"},
        {"version as a fraction", R"({"jobID":"v","version":2.0})" "\n", "v", "Unsupported contract version 2.0"},
        {"integer beyond 64 bits", generation("w", {{"width", 0}}).dump().replace(
             generation("w", {{"width", 0}}).dump().find("\"width\":0"), 9, "\"width\":1180591620717411303424") + "\n",
         "w", "Invalid width"},
        {"fraction in an integer field", generation("w", {{"width", 1024.5}}).dump() + "\n", "w", "Invalid width"},
        {"seed beyond the signed range", generation("s", {{"seed", 18446744073709551615ull}}).dump() + "\n", "s", "Invalid seed"},
        {"integer job id decodes as nothing", generation("", {{"jobID", 42}}).dump() + "\n", "42", "Invalid request"},
        {"cache limit whose byte count overflows", generation("m", {{"cacheLimitMB", 8796093022208}}).dump() + "\n", "m",
         "Invalid cacheLimitMB"},
        {"relative output path", generation("o", {{"outputPath", "out/o.png"}}).dump() + "\n", "o", "Invalid outputPath"},
        {"output path climbing out of its folder",
         generation("u", {{"outputPath", (output("sub") / ".." / ".." / "u.png").string()}}).dump() + "\n", "u",
         "Output path must not have a \"..\" component"},
        {"z-image side above 8192", generation("z", {{"width", 8208}}).dump() + "\n", "z",
         "Unsupported size 8208x64: both sides must be multiples of 16 from 16 to 8192"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A process for each case, since the worker exits after an unusable first line.
        LumagenProcess worker(environment());
        worker.write(c.bytes);
        worker.closeInput();
        EXPECT_EQ(worker.waitForExit(), 1);
        auto events = worker.events();
        // An assertion that stops the test, because the next line reads the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (json{{"version", 2}, {"jobID", c.jobID}, {"event", "error"}, {"message", c.message}}));
    }
}

TEST_F(WorkerLifecycle, CarriageReturnsAndLongLinesAreRequests) {
    // CRLF line ends, and a 10 MB line (a long text chunk) that stays under the size limit.
    const std::string longText(10 * 1024 * 1024, 'a');
    LumagenProcess worker(environment());
    // The first job keeps the worker running, so the second line is read as a follow-up by the
    // same process.
    worker.write(generation("crlf", {{"reuse", true}}).dump() + "\r\n");
    ASSERT_TRUE(worker.waitForTerminal("crlf"));
    worker.write(next(generation("long", {{"textChunks", {{"parameters", longText}}}})).dump() + "\r\n");
    auto done = worker.waitForTerminal("long");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["event"], "done");
    // The raw pixels of a 64x64 RGB image are about 12 KB, so a file larger than the text shows
    // that the text was stored whole and uncompressed.
    EXPECT_GT(fs::file_size(output("long.png")), longText.size());
    worker.closeInput();
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(WorkerLifecycle, LinesThatAreNotCommandsAreIgnored) {
    // 12 steps of 250 ms leave about 3 s for the lines to be read while the job runs; after its
    // end they would prove nothing.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "250"}}));
    worker.sendLine(generation("n", {{"family", "z-image-base"}, {"steps", 12}}));
    ASSERT_TRUE(worker.waitForEvent("n", "started"));
    std::string junk;
    // Each line comes close to a cancel command but misses it: no object, a type that is no
    // string, other letter case, a repeated key, a NUL or invalid byte, or text in front. They are
    // built as std::string so that the NUL byte does not cut its line short.
    for (std::string line : {std::string("cancel"), std::string(R"(["cancel"])"), std::string(R"({"type":5})"),
                             std::string(R"({"Type":"cancel"})"), std::string(R"({"type":"CANCEL"})"),
                             std::string(R"({"type":"cancel","type":"cancel"})"),
                             std::string(R"({"type":"cancel")") + '\0' + "}",
                             std::string(R"({"type":"canc)") + "\xff" + R"(el"})",
                             std::string(10 * 1024 * 1024, 'x') + R"({"type":"cancel"})"})
        junk += line + "\n";
    worker.write(junk);
    auto terminal = worker.waitForTerminal("n");
    ASSERT_TRUE(terminal);
    // Had one of the lines been taken for a cancel, the event would be "cancelled".
    EXPECT_EQ((*terminal)["event"], "done");
    EXPECT_EQ(worker.waitForExit(), 0);
}

TEST_F(WorkerLifecycle, ReaderSkipsALineOverTheLimitAndReadsTheNextOne) {
    // Fifty one-second steps leave ample time to push 70 MB through the pipe on a loaded machine.
    LumagenProcess worker(environment({{"VARDEL_WORKER_FAKE_STEP_MS", "1000"}}));
    worker.sendLine(generation("n", {{"family", "z-image-base"}, {"steps", 50}}));
    ASSERT_TRUE(worker.waitForEvent("n", "started"));
    // Both lines go out in one write, so the reader has to find the end of the line it skips and
    // start afresh right behind it. The real command also carries an unknown key and a CRLF end,
    // and must still count.
    worker.write(std::string(70 * 1024 * 1024, 'x') + R"({"type":"cancel"})" "\n" R"({"type":"cancel","extra":1})" "\r\n");
    // Longer than the 50 s the steps take, so a missed cancel shows as "done" and not as a
    // timeout.
    auto terminal = worker.waitForTerminal("n", 120s);
    ASSERT_TRUE(terminal);
    EXPECT_EQ((*terminal)["event"], "cancelled");
    EXPECT_EQ(worker.waitForExit(), 0);
}

// The binary run as a person runs it: arguments, standard input at its end, both output streams
// kept apart. Answers the exit status and what each stream said.
struct CommandAnswer {
    // Stays -1 when the command could not be started or did not exit normally, for example when a
    // signal ended it.
    int status = -1;
    std::string output;
    std::string error;
};

CommandAnswer runWithArguments(const std::string& arguments) {
    // Has to live until the error file in it has been read.
    TemporaryFolder folder;
    const std::string errorFile = (folder / "stderr").string();
    // The arguments are not quoted, so the shell splits them at spaces. Input from /dev/null makes
    // a worker that reads a request meet the end of input instead of hanging.
    const std::string command =
        std::string("'") + LUMAGEN_BINARY + "' " + arguments + " </dev/null 2>'" + errorFile + "'";
    CommandAnswer answer;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return answer;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) answer.output.append(buffer, n);
    // Called after the output is read to its end; it waits for the process, so the error file is
    // complete when it is read below.
    const int status = ::pclose(pipe);
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    answer.error = readFile(folder / "stderr");
    return answer;
}

TEST(WorkerCommandLine, AnswersVersionAndHelpWithoutReadingARequest) {
    const CommandAnswer version = runWithArguments("--version");
    EXPECT_EQ(version.status, 0) << version.error;
    // regex_match has to cover the whole output, so a further line or an event would fail here.
    EXPECT_TRUE(std::regex_match(version.output, std::regex(R"(lumagen [0-9]+\.[0-9]+\.[0-9]+\n)"))) << version.output;
    EXPECT_EQ(version.error, "");

    for (const char* option : {"--help", "-h"}) {
        const CommandAnswer help = runWithArguments(option);
        EXPECT_EQ(help.status, 0) << option << ": " << help.error;
        // rfind with position 0 looks at the start alone: the result is 0 for this prefix and npos
        // otherwise.
        EXPECT_EQ(help.output.rfind("Usage: lumagen ", 0), 0u) << option << ": " << help.output;
        EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
        EXPECT_EQ(help.output.find("\"event\""), std::string::npos) << help.output;
        EXPECT_EQ(help.error, "");
    }
}

TEST(WorkerCommandLine, RefusesAnUnknownArgumentOnStandardError) {
    const CommandAnswer answer = runWithArguments("--frobnicate");
    EXPECT_EQ(answer.status, 1);
    // Standard output carries the events, so the refusal must leave it empty.
    EXPECT_EQ(answer.output, "");
    EXPECT_NE(answer.error.find("--frobnicate"), std::string::npos) << answer.error;
    EXPECT_NE(answer.error.find("lumagen --help"), std::string::npos) << answer.error;
}

}  // namespace
}  // namespace lumagen::testing
