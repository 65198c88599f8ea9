/*
 * Tests the crash client from end to end: a child program crashes on purpose and leaves a record
 * in a temporary spool folder, then a core started in the test process over the same folder sends
 * the record to a loopback receiver, keeps it or deletes it. What happens depends on the stored
 * switch, the test-run mark and whether the endpoint answers. Sending is waited for, both at the
 * receiver and by the record's disappearance, while deletion by the switch is checked straight
 * away. The remaining tests check the client's options, the connection-string parser and the
 * record parser without crashing a child.
 */
#include "diagnostics/faultline/crash_client.h"
#include "diagnostics/faultline/failure_reports.h"
#include "diagnostics/tests/loopback_receiver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace vardel {
namespace {

using testing::LoopbackReceiver;

// Goes into the connection string and is looked for again in the request's X-Vardel-Report-Key
// header.
const std::string key = "0123456789abcdef0123456789abcdef";

// The path 42 must come back as the project in the request target, /api/42/store/.
std::string dsnFor(std::uint16_t port) { return "http://" + key + "@127.0.0.1:" + std::to_string(port) + "/42"; }

class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/faultline-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::vector<std::filesystem::path> records(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception. The order of the entries is unspecified, so callers must not take the first for
    // the oldest.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".crash") out.push_back(e.path());
    return out;
}

std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the crash child with an explicit minimal environment; answers its wait status.
int runChild(const std::filesystem::path& spool, const std::string& mode) {
    const std::string program = CRASH_CHILD;
    const std::string spoolText = spool.string();
    // The pointers lead into program, spoolText and mode, which must live until the spawn has
    // returned. posix_spawn wants char* but does not change the texts.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(spoolText.c_str()),
                               const_cast<char*>(mode.c_str()), nullptr};
    // The child's home is the temporary folder above the spool, so the real user's home plays no
    // part.
    std::string home = "HOME=" + spool.parent_path().string();
    // Under a sanitizer the child's own handler must see its fatal signals, not the sanitizer's.
    std::string signals = "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0";
    std::string tsan = "TSAN_OPTIONS=" + signals, asan = "ASAN_OPTIONS=" + signals + ":detect_leaks=0";
    std::string testRun = "VARDEL_TEST_RUN=1";
    char* envp[] = {home.data(), testRun.data(), tsan.data(), asan.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No core file name games: the child's stderr goes nowhere.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and leaves no child to wait for. Read as a Linux wait
    // status, -1 has 0x7f in its low seven bits, which WIFSIGNALED does not take for a death by
    // signal, so the callers' checks fail as they should.
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Looks up to 600 times, 100 ms apart, so it gives up after about a minute. It is needed because
// the receiver can have seen a request before the sender has had the answer and removed the
// record.
bool waitUntilGone(const std::filesystem::path& p) {
    for (int i = 0; i < 600; ++i) {
        if (!std::filesystem::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The default-constructed environment, in place of CrashReportingEnvironment::current(), lets the
// core run although the test process carries the VARDEL_TEST_RUN mark; the harness test at the end
// uses current() and expects the opposite.
std::unique_ptr<CrashReportingCore> makeCore(const std::filesystem::path& spool, std::shared_ptr<MemoryDefaults> defaults) {
    return std::make_unique<CrashReportingCore>(std::make_shared<CrashClientBackend>(spool), CrashReportingEnvironment{},
                                                std::move(defaults), "127.0.0.1");
}

TEST(CrashClientOptionsSet, NothingIsCollectedOnItsOwn) {
    CrashClientOptions o;
    CrashClientBackend::configure(o, CrashReportingConfiguration{"https://k@x.example/1",
                                                                 CrashReportingEnvironmentName::testflight,
                                                                 CrashReportingDistribution::direct});
    EXPECT_EQ(o.dsn, "https://k@x.example/1");
    EXPECT_EQ(o.environment, "testflight");
    for (bool on : {o.sendDefaultPii, o.automaticBreadcrumbs, o.networkBreadcrumbs, o.networkTracking,
                    o.failedRequestCapture, o.hangTracking, o.automaticPerformanceTracing, o.fileIOTracing,
                    o.databaseTracing, o.automaticSessionTracking, o.watchdogTerminationTracking, o.logs, o.metrics,
                    o.systemMetrics, o.localViewerForwarding})
        EXPECT_FALSE(on);
    EXPECT_EQ(o.tracesSampleRate, 0);
    EXPECT_TRUE(o.attachStacktrace);
    EXPECT_EQ(o.maxBreadcrumbs, 20u);
    // Asserted and not merely expected: calling an empty function below would throw.
    ASSERT_TRUE(o.beforeSend);
    ASSERT_TRUE(o.beforeBreadcrumb);
    // The category is "http" and not "app", so the scrubber gives nothing back.
    EXPECT_FALSE(o.beforeBreadcrumb(CrashBreadcrumb{"http", "info", "x", std::nullopt}));
}

TEST(CrashEndpointFromDSN, Table) {
    const auto e = CrashEndpoint::fromDSN("https://abc@o1.x.example/42");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->url, "https://o1.x.example/api/42/store/");
    EXPECT_EQ(e->key, "abc");
    // In order: no key, an empty project, a letter within the project number, and a text that is
    // no URL.
    for (const char* bad : {"https://o1.x.example/42", "https://abc@o1.x.example/", "https://abc@o1.x.example/4x2", "abc"})
        EXPECT_FALSE(CrashEndpoint::fromDSN(bad)) << bad;
}

TEST(CrashReportsOverTheWire, ACapturedFailureLeavesScrubbedTaggedAndWithoutFollowingRedirects) {
    TempFolder spool;
    LoopbackReceiver receiver;
    receiver.setStatus(302);
    auto defaults = std::make_shared<MemoryDefaults>();
    auto core = makeCore(spool.path() / "crash-reports", defaults);
    core->start(dsnFor(receiver.port()), CrashReportingDistribution::direct, false);
    ASSERT_TRUE(core->isRunning());
    core->addBreadcrumb("ProjectOpened");
    core->capture(ReportedFailure{ErrorReportCategory::projectLoad, 259}.error(), "project_load");
    ASSERT_TRUE(receiver.waitForRequests(1));
    // Switched off before the requests are read, so they are counted after the client was told to
    // stop.
    core->setEnabled(false);
    // The redirect's target was never asked for.
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/42/store/");
    EXPECT_NE(requests[0].headers.find("X-Vardel-Report-Key: " + key), std::string::npos);
    const auto body = nlohmann::json::parse(requests[0].body);
    // Compares the whole object, so an additional tag fails the test too.
    EXPECT_EQ(body.at("tags"), (nlohmann::json{{"category", "project_load"}, {"distribution", "direct"}}));
    EXPECT_EQ(body.at("environment"), "production");
    EXPECT_FALSE(body.contains("user"));
    EXPECT_FALSE(body.contains("server_name"));
    const auto& exception = body.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("type"), "app.vardel.failure");
    // The fixed description followed by the failure's code in brackets.
    EXPECT_EQ(exception.at("value"), "Vardel failure: project_load (259)");
    EXPECT_FALSE(exception.at("stacktrace").at("frames").empty());
    EXPECT_EQ(body.at("breadcrumbs").at("values").at(0).at("message"), "ProjectOpened");
    // The loaded images carry their build ids.
    bool someBuildID = false;
    // Each image must have the field, since at() throws without it, but one filled id is enough: a
    // library may be built without a build id.
    for (const auto& image : body.at("debug_meta").at("images")) someBuildID |= !image.at("code_id").get<std::string>().empty();
    EXPECT_TRUE(someBuildID);
    for (const auto& [name, value] : body.at("contexts").items())
        EXPECT_TRUE(name == "os" || name == "device" || name == "app" || name == "runtime") << name;
}

// Runs the crash child in `mode`, which must end it with SIGSEGV and leave one whole record (its
// signal, frames, images and end line); answers the record's file, or nothing after a failure.
std::optional<std::filesystem::path> wholeSegvRecord(const std::filesystem::path& spool, const std::string& mode) {
    const int status = runChild(spool, mode);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    const auto written = records(spool);
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence the failure added by hand. Returning here also keeps written[0] from being read in an
    // empty list.
    if (written.size() != 1u) {
        ADD_FAILURE() << written.size() << " records";
        return std::nullopt;
    }
    const std::string record = contents(written[0]);
    // rfind from position 0 finds the text only at the very start. Signal 11 is SIGSEGV on Linux.
    EXPECT_EQ(record.rfind("vardel-crash 1\nsignal 11\n", 0), 0u) << record;
    EXPECT_NE(record.find("\nframe 0x"), std::string::npos);
    // An image line ends with the file's path, so this finds the child program itself among the
    // images.
    EXPECT_NE(record.find("crash_child\n"), std::string::npos);
    EXPECT_NE(record.find("\nend\n"), std::string::npos) << record.substr(0, 400);
    return written[0];
}

TEST(RealCrash, TheRecordIsSentAtTheNextStartOnlyWhileTheSwitchIsOn) {
    TempFolder home;
    // The folder does not exist yet; the child's client has to create it.
    const auto spool = home.path() / "crash-reports";
    const auto file = wholeSegvRecord(spool, "segv");
    ASSERT_TRUE(file);
    const std::vector<std::filesystem::path> written = {*file};
    // The mask leaves out the set-id and sticky bits, so only the access rights are compared: the
    // owner may read and write, nobody else anything.
    EXPECT_EQ(std::filesystem::status(written[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    LoopbackReceiver receiver;
    {
        // The inner scope matters: the core must live until the record is sent and removed, and
        // must be gone before the folder is checked for being empty.
        auto core = makeCore(spool, std::make_shared<MemoryDefaults>());
        core->start(dsnFor(receiver.port()), CrashReportingDistribution::direct, false);
        ASSERT_TRUE(receiver.waitForRequests(1));
        EXPECT_TRUE(waitUntilGone(written[0]));
    }
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body.at("level"), "fatal");
    const auto& exception = body.at("exception").at("values").at(0);
    EXPECT_EQ(exception.at("type"), "SIGSEGV");
    EXPECT_EQ(exception.at("mechanism").at("handled"), false);
    EXPECT_FALSE(exception.at("mechanism").contains("data"));
    const auto& frames = exception.at("stacktrace").at("frames");
    ASSERT_FALSE(frames.empty());
    bool inChild = false;
    // value() supplies an empty text for a frame without a package, where at() would throw.
    for (const auto& f : frames) inChild |= f.value("package", "").find("crash_child") != std::string::npos;
    EXPECT_TRUE(inChild);
    EXPECT_EQ(body.at("tags").at("distribution"), "direct");
    // Only this run's (empty) record file was left, and closing removed it.
    EXPECT_TRUE(records(spool).empty());

    // Crashed again while the switch was on, then the user switched off: the record is deleted
    // at the next start and nothing is sent.
    ASSERT_TRUE(WIFSIGNALED(runChild(spool, "segv")));
    ASSERT_EQ(records(spool).size(), 1u);
    auto defaults = std::make_shared<MemoryDefaults>();
    // Stored before the core starts, because the start is what reads the switch and deletes the
    // record.
    defaults->setBool(crashReportingSwitchKey, false);
    auto core = makeCore(spool, defaults);
    core->start(dsnFor(receiver.port()), CrashReportingDistribution::direct, false);
    EXPECT_TRUE(records(spool).empty());
    EXPECT_FALSE(core->isRunning());
    // The one request is still that of the first core; the receiver has stayed open, so a second
    // would have been counted.
    EXPECT_EQ(receiver.requests().size(), 1u);
}

// A thread that has used up its stack can run a signal handler only on an alternate stack, and
// that is set for each thread separately. The pool's thread is started by Qt and not by the
// client, so this case shows that such a thread is covered as well.
TEST(RealCrash, AStackOverflowOnAPoolThreadLeavesItsRecordLikeOneOnTheMainThread) {
    struct Case {
        const char* mode;
        bool onTheMainThread;
    };
    for (const Case c : {Case{"segv", true}, Case{"pool-overflow", false}}) {
        SCOPED_TRACE(c.mode);
        // A new folder for each case, since wholeSegvRecord demands exactly one record.
        TempFolder home;
        const auto file = wholeSegvRecord(home.path() / "crash-reports", c.mode);
        ASSERT_TRUE(file);
        const auto event = CrashClient::eventFromRecord(contents(*file));
        ASSERT_TRUE(event);
        ASSERT_EQ(event->threads.size(), 1u);
        // The main thread's id is the process's, which names the record.
        const std::string name = file->filename().string();
        // For a file name beginning "4711-" the number is 4711: the segv case must give a thread
        // id of 4711, the pool case any other.
        EXPECT_EQ(event->threads[0].id == std::stoull(name.substr(0, name.find('-'))), c.onTheMainThread);
    }
}

TEST(RealCrash, SwitchingOffDeletesTheRecordsAtOnce) {
    TempFolder home;
    const auto spool = home.path() / "crash-reports";
    // Nothing listens on this port, so the record cannot vanish because it was delivered; only the
    // switch can have removed it.
    const std::uint16_t dead = testing::deadLoopbackPort();
    ASSERT_TRUE(WIFSIGNALED(runChild(spool, "abort")));
    ASSERT_EQ(records(spool).size(), 1u);
    auto core = makeCore(spool, std::make_shared<MemoryDefaults>());
    core->start(dsnFor(dead), CrashReportingDistribution::direct, false);
    core->setEnabled(false);
    EXPECT_TRUE(records(spool).empty());
}

TEST(RealCrash, ACrashInTheHandlerAnUnwritableSpoolAndADeadEndpointLoseNothingElse) {
    TempFolder home;
    const auto spool = home.path() / "crash-reports";
    ASSERT_TRUE(WIFSIGNALED(runChild(spool, "segv")));
    const auto first = records(spool);
    ASSERT_EQ(first.size(), 1u);
    // Read before the second crash, to prove afterwards that the later process left this record as
    // it was.
    const std::string complete = contents(first[0]);

    // A second fault inside the handler ends the process; the part of the record already
    // written stays, and the earlier record is untouched.
    const int status = runChild(spool, "in-handler");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto both = records(spool);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(contents(first[0]), complete);
    // The folder may list the two in either order, so the new record is the one whose path differs
    // from the first.
    const auto partial = both[0] == first[0] ? both[1] : both[0];
    EXPECT_NE(contents(partial).find("signal 11"), std::string::npos);
    // The end line is written last, so its absence is what marks a record as cut short.
    EXPECT_EQ(contents(partial).find("\nend\n"), std::string::npos);

    // A spool that cannot be created: the child still dies of its signal, nothing hangs.
    const auto blocked = home.path() / "not-a-folder";
    // A plain file where a parent folder should be makes creating the spool fail even for root,
    // whom folder permissions would not stop.
    std::ofstream(blocked) << "x";
    const int unwritable = runChild(blocked / "crash-reports", "segv");
    ASSERT_TRUE(WIFSIGNALED(unwritable));
    EXPECT_EQ(WTERMSIG(unwritable), SIGSEGV);

    // A dead endpoint: nothing is delivered, so both records stay for a later start.
    {
        auto core = makeCore(spool, std::make_shared<MemoryDefaults>());
        core->start(dsnFor(testing::deadLoopbackPort()), CrashReportingDistribution::direct, false);
        ASSERT_TRUE(core->isRunning());
    }
    // Two and not three: the record file of the core just closed is gone again.
    EXPECT_EQ(records(spool).size(), 2u);

    LoopbackReceiver receiver;
    {
        auto core = makeCore(spool, std::make_shared<MemoryDefaults>());
        core->start(dsnFor(receiver.port()), CrashReportingDistribution::direct, false);
        // The cut-short record is sent as well, so two requests are due.
        ASSERT_TRUE(receiver.waitForRequests(2));
        for (const auto& r : both) EXPECT_TRUE(waitUntilGone(r));
    }
    int incomplete = 0;
    for (const auto& r : receiver.requests()) {
        const auto value = nlohmann::json::parse(r.body).at("exception").at("values").at(0).at("value").get<std::string>();
        incomplete += value.find("incomplete") != std::string::npos;
    }
    // The parser notes the missing end line in the exception's text; the whole record must not
    // carry that note, so the sum over both requests is one.
    EXPECT_EQ(incomplete, 1);
}

// CTest (and scripts/sanitize.sh) mark every test as a test run, and the program decides from that
// mark alone: under it a configured endpoint gets neither an earlier run's crash record nor a captured
// failure, and the record stays for a run that may send it. (The same core in a release run sends
// both: see TheRecordIsSentAtTheNextStartOnlyWhileTheSwitchIsOn.)
TEST(CrashReportsUnderTheHarness, AConfiguredLoopbackEndpointGetsNothing) {
    ASSERT_NE(std::getenv("VARDEL_TEST_RUN"), nullptr) << "the test harness sets VARDEL_TEST_RUN for every test";
    TempFolder home;
    const auto spool = home.path() / "crash-reports";
    ASSERT_TRUE(WIFSIGNALED(runChild(spool, "segv")));
    ASSERT_EQ(records(spool).size(), 1u);
    LoopbackReceiver receiver;
    // The assertion above makes the first value true. Both rounds use the same record, so the
    // second also shows that the first left it in place.
    for (const bool underTests : {std::getenv("VARDEL_TEST_RUN") != nullptr, false}) {
        // As the program starts it; then as a caller that forgot the mark, which the environment still holds.
        CrashReportingCore core(std::make_shared<CrashClientBackend>(spool), CrashReportingEnvironment::current(),
                                std::make_shared<MemoryDefaults>(), "127.0.0.1");
        core.start(dsnFor(receiver.port()), CrashReportingDistribution::direct, underTests);
        EXPECT_FALSE(core.isRunning());
        core.capture(ReportedFailure{ErrorReportCategory::projectLoad, 259}.error(), "project_load");
    }
    EXPECT_TRUE(receiver.requests().empty());
    // Unlike the user's switch, which deletes the records, the test mark leaves them in the spool.
    EXPECT_EQ(records(spool).size(), 1u);
}

TEST(CrashRecords, TextsThatAreNoRecordGiveNoEvent) {
    // In order: empty, no record at all, another format version, and a right first line without a
    // signal.
    for (const char* text : {"", "garbage", "vardel-crash 2\nsignal 11\n", "vardel-crash 1\ncode 1\n"})
        EXPECT_FALSE(CrashClient::eventFromRecord(text)) << text;
    // Signal 7 is SIGBUS on Linux. The image covers 0x1000 up to 0x1100, so the frame at 0x1010
    // lies 0x10 into it and takes its path as package; the unreadable frame "zz" is skipped
    // without spoiling the rest.
    const auto e = CrashClient::eventFromRecord("vardel-crash 1\nsignal 7\nframe 0x1010\nframe zz\nimage 0x1000 0x100 ab12 /usr/lib/libx.so.1\nend\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->exceptions.at(0).type, "SIGBUS");
    ASSERT_EQ(e->exceptions.at(0).stacktrace->frames.size(), 1u);
    EXPECT_EQ(e->exceptions.at(0).stacktrace->frames[0].package, "/usr/lib/libx.so.1");
    EXPECT_EQ(e->debugImages.at(0).codeId, "ab12");
}

}  // namespace
}  // namespace vardel
