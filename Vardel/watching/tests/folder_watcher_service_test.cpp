// The folder watcher against real inotify: files and folders are changed by child processes and
// the handler calls are counted after generous quiet periods.
#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/support/app_logger.h"
#include "Vardel/watching/folder_watcher_service.h"
#include "Vardel/support/testing/event_pump.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vardel {
namespace {

namespace fs = std::filesystem;
namespace flags = folder_event_flags;

using test::pumpFor;
using test::pumpUntil;

// Runs body in a child process (raw system calls only) and pumps events until it has exited.
void inChild(const std::function<void()>& body) {
    // Only the calling thread exists in the child, and a lock held by another thread at the fork
    // stays locked there. The body must therefore not allocate or log, which is why callers build
    // their path strings beforehand.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    // The child is polled without blocking so that the watcher's events are handled while it is
    // still writing.
    pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000);
    ASSERT_TRUE(WIFEXITED(status));
}

// Errors are passed over silently, as this also runs in forked children; a write that failed shows
// up as a missing refresh in the test.
void writeFile(const char* path) {
    int fd = ::open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return;
    const char data[] = "not really an image";
    [[maybe_unused]] auto n = ::write(fd, data, sizeof data);
    ::close(fd);
}

void sleepMs(long ms) {
    // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted sleep writes the time left back into t, so the loop sleeps only for the
    // remainder.
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Gives each test its own project folder and a watcher whose handlers append to reasons and
// failures. Those two vectors are destroyed before the watcher, so watching has to be stopped in
// TearDown, while they still exist.
class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = fs::path(dir.path().toStdString()) / "Project";
        fs::create_directories(root);
    }
    void TearDown() override {
        watcher.stopWatching(projectID);
        // Delivers what is already queued while the members that handlers write to are still
        // alive.
        QCoreApplication::processEvents();
    }
    void start() {
        auto failure = watcher.startWatching(
            projectID, root, root.string(), [this](const FolderChangeReason& r) { reasons.push_back(r); },
            [this](WatcherFailure f) { failures.push_back(f); });
        ASSERT_FALSE(failure.has_value());
    }
    // Waits for a first handler call, then long enough for a second one to show up.
    void waitForCalls(std::size_t count = 1) {
        // The count is the total since the test began, not the number of new calls: a test that
        // has seen one call waits for the next with 2.
        pumpUntil([&] { return reasons.size() >= count; }, 30000);
        pumpFor(2500);
    }
    std::string path(const std::string& relative) const { return (root / relative).string(); }

    QTemporaryDir dir;
    fs::path root;
    QUuid projectID = QUuid::createUuid();
    FolderWatcherService watcher;
    std::vector<FolderChangeReason> reasons;
    std::vector<WatcherFailure> failures;
};

TEST_F(FolderWatcherTest, OutsideWriteGivesOneRefreshNamingOnlyTheMediaFile) {
    start();
    std::string image = path("render.png"), text = path("notes.txt");
    inChild([&] {
        writeFile(image.c_str());
        writeFile(text.c_str());
    });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    // The first list of a partial scope names single files, the second names folders taken as
    // whole trees.
    EXPECT_EQ(reasons[0], FolderChangeReason::contentChanged(ScanScope::partial({"render.png"}, {})));

    // A text file alone gives no call at all.
    std::string other = path("other.txt");
    inChild([&] { writeFile(other.c_str()); });
    // That nothing happens can only be shown by letting a whole quiet period pass.
    pumpFor(2500);
    EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(FolderWatcherTest, ThreeWritesHalfASecondApartGiveOneRefresh) {
    start();
    std::vector<std::string> files{path("a.png"), path("b.jpg"), path("c.mp4")};
    inChild([&] {
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Two pauses spread the writes over about one second. A single refresh is only
            // possible if the watcher's quiet time is longer than one pause and starts again with
            // each write.
            if (i > 0) sleepMs(500);
            writeFile(files[i].c_str());
        }
    });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].scope(), ScanScope::partial({"a.png", "b.jpg", "c.mp4"}, {}));
}

TEST_F(FolderWatcherTest, NewFolderIsReportedAsATreeAndWatchedBeforeItsScan) {
    start();
    std::string batch = path("Batch"), sub = path("Batch/Sub"), image = path("Batch/Sub/x.png");
    bool watchedWhenCalled = false;
    // Watching starts again with a handler that looks at the watch set during the call. Looking
    // only after the wait would also pass if the watches were added too late.
    watcher.stopWatching(projectID);
    watcher.startWatching(projectID, root, root.string(), [&](const FolderChangeReason& r) {
        reasons.push_back(r);
        const auto* set = watcher.watchSet(projectID);
        watchedWhenCalled = set && set->isWatching("Batch") && set->isWatching("Batch/Sub");
    });
    inChild([&] {
        ::mkdir(batch.c_str(), 0755);
        ::mkdir(sub.c_str(), 0755);
        writeFile(image.c_str());
    });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    // Sub and x.png lie below Batch, so the tree entry covers them and they are not named
    // separately.
    EXPECT_EQ(reasons[0].scope(), ScanScope::partial({}, {"Batch"}));
    EXPECT_TRUE(watchedWhenCalled);

    // A change deep inside the new tree is seen through its new watches.
    std::string later = path("Batch/Sub/y.png");
    inChild([&] { writeFile(later.c_str()); });
    waitForCalls(2);
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[1].scope(), ScanScope::partial({"Batch/Sub/y.png"}, {}));
}

TEST_F(FolderWatcherTest, BurstOfTenThousandFilesGivesOneFullRefresh) {
    start();
    std::string folder = path("");
    std::vector<std::string> names;
    // The names are built before the fork. path("") already ends in a slash, so each name has two
    // in a row, which the system reads as one.
    for (int i = 0; i < 10000; ++i) names.push_back(folder + "/burst-" + std::to_string(i) + ".png");
    inChild([&] {
        for (const auto& name : names) writeFile(name.c_str());
    });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons[0].isContentChanged());
    // Ten thousand paths are far more than a partial scope may name; the table at the end of this
    // file puts the change to a full scan at more than 1000.
    EXPECT_TRUE(reasons[0].scope().isFull());
}

TEST_F(FolderWatcherTest, FolderRenamedByAnotherProgramRepairsThePathMap) {
    fs::create_directories(root / "Old" / "Inner");
    fs::create_directories(root / ".cache" / "deep");
    start();
    // The pointer is fetched once and used again after the rename, so the watcher has to repair
    // this set in place and not replace it.
    const auto* set = watcher.watchSet(projectID);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->isWatching("Old/Inner"));
    EXPECT_FALSE(set->isWatching(".cache"));

    std::string from = path("Old"), to = path("New");
    inChild([&] { ::rename(from.c_str(), to.c_str()); });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons[0].scope().isFull());  // not announced
    EXPECT_TRUE(set->isWatching("New/Inner"));
    EXPECT_FALSE(set->isWatching("Old"));
    EXPECT_FALSE(set->isWatching("Old/Inner"));

    // An inotify watch stays with the folder when it is renamed. The event arrives on the old
    // descriptor, and only the repaired map turns it into New/Inner.
    std::string image = path("New/Inner/z.png");
    inChild([&] { writeFile(image.c_str()); });
    waitForCalls(2);
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[1].scope(), ScanScope::partial({"New/Inner/z.png"}, {}));
}

TEST_F(FolderWatcherTest, AnnouncedRenameGivesNoRefresh) {
    // Written before watching starts, so that its own creation is not reported.
    writeFile(path("before.png").c_str());
    start();
    // Both the old and the new path are announced, and before the rename, because a rename touches
    // both names.
    ExpectedFileChanges::shared().expect({root / "before.png", root / "after.png"}, projectID,
                                         ExpectedFileChanges::Clock::now());
    fs::rename(root / "before.png", root / "after.png");
    pumpFor(3000);
    EXPECT_TRUE(reasons.empty());
}

TEST_F(FolderWatcherTest, DeletingTheRootGivesARootChange) {
    writeFile(path("a.png").c_str());
    start();
    // a.png is deleted before its folder, yet the one call that follows has to be the root change
    // and not a content change.
    fs::remove_all(root);
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons[0].isRootChanged());
}

TEST_F(FolderWatcherTest, MovingTheRootGivesARootChange) {
    start();
    // The new place is inside the same temporary folder, so this is a plain rename and is cleaned
    // up with the rest.
    fs::rename(root, root.parent_path() / "Elsewhere");
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons[0].isRootChanged());
}

// Adds watches through the real call until `allowed` have been added, then fails with `error`
// (ENOSPC: the system's watch limit, which a test cannot lower for the whole machine).
struct LimitedWatches {
    int allowed = 0;
    int added = 0;
    int error = ENOSPC;
    InotifyWatchSet::AddWatch addWatch() {
        // The lambda reads the fields through this, so a test can change the limit or the error
        // after the watcher has taken the call.
        return [this](int fd, const char* p, std::uint32_t mask) {
            if (added >= allowed) {
                errno = error;
                return -1;
            }
            int wd = InotifyWatchSet::systemAddWatch()(fd, p, mask);
            // Only watches that were really added use up the allowance.
            if (wd >= 0) ++added;
            return wd;
        };
    }
};

TEST_F(FolderWatcherTest, AtTheWatchLimitTheTopFoldersAreWatchedAndTheLimitIsNamed) {
    ScopedLogCapture logs;
    // "B/B1.x" sorts between "B/B1" and what lies below it.
    for (const char* folder : {"A/A1/A2", "B/B1", "B/B1.x", "C"}) fs::create_directories(root / folder);
    LimitedWatches limit{4};  // the root and its three folders
    // Has to be set before start(), which is where the first watches are added.
    watcher.setAddWatch(limit.addWatch());
    start();
    const InotifyWatchSet* set = watcher.watchSet(projectID);
    ASSERT_TRUE(set);
    // Watches have to be given out level by level. Going down branch by branch, the four would be
    // spent on the root, A, A/A1 and A/A1/A2, and changes in B and C would be missed.
    for (const char* folder : {"", "A", "B", "C"}) EXPECT_TRUE(set->isWatching(folder)) << folder;
    for (const char* folder : {"A/A1", "A/A1/A2", "B/B1", "B/B1.x"}) EXPECT_FALSE(set->isWatching(folder)) << folder;
    EXPECT_EQ(set->overLimitFolders(), (std::set<std::string>{"A/A1", "A/A1/A2", "B/B1", "B/B1.x"}));
    EXPECT_EQ(watcher.unwatchedFolders(projectID), (UnwatchedFolders{{}, 0, 4}));
    // Counts the log lines that name both the number of folders left out and the kernel setting.
    // One line is expected for all four folders, not one for each.
    const auto namesTheLimit = [&] {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.message.find("4 folders of project") != std::string::npos &&
                   line.message.find("fs.inotify.max_user_watches") != std::string::npos;
        });
    };
    EXPECT_EQ(namesTheLimit(), 1);

    // What is watched still reports, through the real inotify instance.
    const std::string image = path("A/x.png");
    inChild([&] { writeFile(image.c_str()); });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].scope(), ScanScope::partial({"A/x.png"}, {}));

    // A new folder past the limit is reported and left out; watching goes on.
    fs::create_directories(root / "C" / "New");
    waitForCalls(2);
    ASSERT_EQ(reasons.size(), 2u);
    // C is watched, so the creation of New is still seen although New itself gets no watch.
    EXPECT_EQ(reasons[1].scope(), ScanScope::partial({}, {"C/New"}));
    EXPECT_TRUE(failures.empty());
    ASSERT_TRUE(watcher.isWatching(projectID));
    // The four folders from the start and C/New make five.
    EXPECT_EQ(watcher.unwatchedFolders(projectID).overWatchLimit, 5u);

    // The folders left out follow renames and removals in the watched folders.
    fs::rename(root / "A" / "A1", root / "A" / "Renamed");
    fs::remove(root / "B" / "B1");
    fs::remove(root / "C" / "New");
    // Of the five folders left out, B/B1 and C/New are removed and three remain. The rename
    // changes two names but not the number, so the names are checked separately.
    ASSERT_TRUE(pumpUntil([&] { return set->overLimitFolders().size() == 3; }, 30000));
    pumpFor(200);
    // Renaming A1 has to carry A2 along. B/B1.x has to stay although its name begins with that of
    // the removed B/B1, so paths must be matched by whole folder names.
    EXPECT_EQ(set->overLimitFolders(), (std::set<std::string>{"A/Renamed", "A/Renamed/A2", "B/B1.x"}));
    waitForCalls(3);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(watcher.isWatching(projectID));
}

TEST_F(FolderWatcherTest, WithoutRoomForTheFolderItselfTheLimitIsTheFailure) {
    ScopedLogCapture logs;
    fs::create_directories(root / "A");
    // With nothing allowed, the very first watch fails, which is the one on the project folder
    // itself.
    LimitedWatches limit{0};
    watcher.setAddWatch(limit.addWatch());
    auto failure = watcher.startWatching(projectID, root, root.string(), [](const FolderChangeReason&) {});
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, WatcherFailure::watchLimitReached);
    EXPECT_FALSE(watcher.isWatching(projectID));
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.message.find("(fs.inotify.max_user_watches") != std::string::npos;
    }));

    // Another error on the folder itself stays the plain start failure.
    limit.error = ENOMEM;
    // A failed start leaves nothing behind that has to be stopped first; the same project can be
    // started again at once.
    failure = watcher.startWatching(projectID, root, root.string(), [](const FolderChangeReason&) {});
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, WatcherFailure::streamStartFailed);
}

TEST_F(FolderWatcherTest, ANewFolderThatFailsForAnotherReasonStopsWatchingAndARetryWorks) {
    fs::create_directories(root / "A");
    // Two watches are enough for the root and A. The third, for the folder C made below, fails
    // with an error that is not the watch limit.
    LimitedWatches limit{2, 0, ENOMEM};
    watcher.setAddWatch(limit.addWatch());
    start();
    EXPECT_TRUE(watcher.isWatching(projectID));
    fs::create_directories(root / "C");
    pumpUntil([&] { return !failures.empty(); }, 30000);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], WatcherFailure::streamStartFailed);
    EXPECT_FALSE(watcher.isWatching(projectID));
    // The failure takes the place of the refresh that the new folder would have caused.
    EXPECT_TRUE(reasons.empty());

    // The counter still stands at two from the first start, so it is set back along with the new
    // limit.
    limit.added = 0;
    limit.allowed = 100;
    start();
    // The new start reads the folder tree again and so finds C, which had no watch before.
    EXPECT_TRUE(watcher.watchSet(projectID)->isWatching("C"));
    EXPECT_EQ(watcher.unwatchedFolders(projectID), UnwatchedFolders{});
}

// The system's inotify limits are per user, for the whole machine; a new user namespace has its
// own, which its owner may lower (/proc/sys/user/max_inotify_*) without touching anyone else's.
// The checks against the kernel's own limits run in this program again, inside such a namespace:
// the tests below that are registered only there.
constexpr const char* namespaceMarkEnv = "VARDEL_INOTIFY_NAMESPACE_MARK";

// The variable does two jobs: being set at all marks the inner run, and its value is the path of
// the mark file.
bool insideLimitedNamespace() { return std::getenv(namespaceMarkEnv) != nullptr; }

// The test was run inside the namespace: it leaves the mark file the outer test looks for.
void markRunInNamespace() {
    if (const char* mark = std::getenv(namespaceMarkEnv)) std::ofstream(mark) << "ran";
}

// Runs in the cloned child, where a test assertion could not reach the parent; exit code 77 tells
// it to skip. The text has to go out in one write, as the kernel takes an id map only whole and
// only once.
void writeWhole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(77);
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) ::_exit(77);
    ::close(fd);
}

// Runs the named test of this program in a child inside a new user namespace with the given limits.
// Skips when the system gives no user namespaces, or none whose limits can be set (exit 77 from
// the child).
void runWithLimits(const std::string& test, int watches, int instances) {
    QTemporaryDir markDir;
    ASSERT_TRUE(markDir.isValid());
    const std::string mark = markDir.filePath("ran").toStdString();
    std::error_code ec;
    // The link is resolved to a path here, so that the child can start this same program again
    // without any further lookup.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    // Everything the child needs is made before the fork: after it only system calls run.
    const std::string filter = "--gtest_filter=" + test;
    // For user 1000 the line reads "0 1000 1": id 0 inside the namespace stands for id 1000
    // outside, for a range of one id.
    const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1", gidMap = "0 " + std::to_string(::getgid()) + " 1";
    const std::string watchLimit = std::to_string(watches), instanceLimit = std::to_string(instances);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(namespaceMarkEnv) + "=" + mark);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not change after this loop. Both pointer
    // arrays end in null, as execve requires.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    // The child is made in its namespace (a raw clone, as fork without its handlers): unshare
    // would refuse a child that a sanitizer's runtime gave a thread of its own.
    const long cloned = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    // These errors mean that the system refuses the namespace, so the test is skipped; any other
    // error is a failure.
    if (cloned < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS))
        GTEST_SKIP() << "no user namespace here: " << std::strerror(errno);
    ASSERT_GE(cloned, 0) << std::strerror(errno);
    const pid_t pid = pid_t(cloned);
    if (pid == 0) {
        // This has to come before the group map, which the kernel does not accept from an
        // unprivileged process while setgroups is still allowed.
        writeWhole("/proc/self/setgroups", "deny");
        writeWhole("/proc/self/uid_map", uidMap);
        writeWhole("/proc/self/gid_map", gidMap);
        writeWhole("/proc/sys/user/max_inotify_watches", watchLimit);
        writeWhole("/proc/sys/user/max_inotify_instances", instanceLimit);
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(78);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    // The two reserved codes are handled first: 77 is a skip and 78 a failed execve. Whatever else
    // comes back is the result of the inner test run.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace with its own inotify limits here";
    ASSERT_NE(WEXITSTATUS(status), 78) << "the test program could not be started in the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test in the namespace failed (its output is above)";
    // A filter that matches no test can also end with code 0, so only the mark file proves that
    // the test body ran to its end.
    EXPECT_TRUE(fs::exists(mark)) << "the test in the namespace did not run";
}

TEST(FolderWatcherAtTheKernelsLimits, TheTopFoldersAreWatchedWhenTheWatchesRunOut) {
    // The inner run must not start a further child of its own.
    if (insideLimitedNamespace()) GTEST_SKIP() << "the outer half";
    // Watches are the scarce part here; eight instances leave room for the one the watcher needs.
    runWithLimits("FolderWatcherInALimitedNamespace.TopFoldersAreWatched", 4, 8);
}

TEST(FolderWatcherAtTheKernelsLimits, NoInstanceLeftIsNamedAsTheInstanceLimit) {
    if (insideLimitedNamespace()) GTEST_SKIP() << "the outer half";
    // Here it is the other way round: there are plenty of watches but no instance to add them to.
    runWithLimits("FolderWatcherInALimitedNamespace.TheInstanceLimitIsNamed", 64, 0);
}

// With four watches allowed by the kernel: the root and its three folders.
class TopFoldersAtTheKernelsWatchLimit : public FolderWatcherTest {
    void TestBody() override {
        for (const char* folder : {"A/A1/A2", "B/B1", "C/C1"}) fs::create_directories(root / folder);
        start();
        const InotifyWatchSet* set = watcher.watchSet(projectID);
        ASSERT_TRUE(set);
        // The count equals the kernel's limit, so the set uses every watch it can get and counts
        // none that was refused.
        EXPECT_EQ(set->watchCount(), 4u);
        for (const char* folder : {"", "A", "B", "C"}) EXPECT_TRUE(set->isWatching(folder)) << folder;
        EXPECT_EQ(set->overLimitFolders(), (std::set<std::string>{"A/A1", "A/A1/A2", "B/B1", "C/C1"}));
        const std::string image = path("B/x.png");
        inChild([&] { writeFile(image.c_str()); });
        waitForCalls();
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0].scope(), ScanScope::partial({"B/x.png"}, {}));
        EXPECT_TRUE(failures.empty());
        // Comes last, so a fatal assertion further up also leaves the mark file missing.
        markRunInNamespace();
    }
};

// With no inotify instance allowed.
class NoInstanceLeftByTheKernel : public FolderWatcherTest {
    void TestBody() override {
        auto failure = watcher.startWatching(projectID, root, root.string(), [](const FolderChangeReason&) {});
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, WatcherFailure::instanceLimitReached);
        markRunInNamespace();
    }
};

// Registered in the namespace's run alone: elsewhere the limits are the machine's.
[[maybe_unused]] const bool limitedNamespaceTests = [] {
    if (!insideLimitedNamespace()) return false;
    ::testing::RegisterTest("FolderWatcherInALimitedNamespace", "TopFoldersAreWatched", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> FolderWatcherTest* { return new TopFoldersAtTheKernelsWatchLimit; });
    ::testing::RegisterTest("FolderWatcherInALimitedNamespace", "TheInstanceLimitIsNamed", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> FolderWatcherTest* { return new NoInstanceLeftByTheKernel; });
    return true;
}();

// Makes `levels` folders named `name`, each in the one before, below `parent`, through descriptors:
// a path past PATH_MAX cannot be named whole.
void makeChain(const fs::path& parent, const std::string& name, int levels) {
    int fd = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor moves one level down each time and the one above is closed, so the depth is
    // not bounded by the number of open files.
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
        const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
}

// Removes a folder and everything in it through descriptors, however long its paths get.
void removeDeep(int parentFD, const std::string& name) {
    // A symbolic link is not followed, so nothing outside the tree is deleted.
    const int fd = ::openat(parentFD, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        // The names are collected first, so the folder is not changed while it is being read.
        std::vector<std::pair<std::string, bool>> entries;
        // closedir also closes the descriptor it was given, so it gets a duplicate; fd is still
        // needed to delete the entries.
        if (DIR* dir = ::fdopendir(::dup(fd))) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string entry = e->d_name;
                if (entry != "." && entry != "..") entries.emplace_back(entry, e->d_type == DT_DIR);
            }
            ::closedir(dir);
        }
        for (const auto& [entry, isDir] : entries) {
            if (isDir) removeDeep(fd, entry);
            else ::unlinkat(fd, entry.c_str(), 0);
        }
        ::close(fd);
    }
    ::unlinkat(parentFD, name.c_str(), AT_REMOVEDIR);
}

TEST_F(FolderWatcherTest, ABranchPastPathMaxIsLeftOutAndNamedWhileTheRestIsWatched) {
    ScopedLogCapture logs;
    // Each level adds 201 bytes with its slash. The single name is within the usual limit of 255,
    // while thirty levels make 6030 bytes, well past a PATH_MAX of 4096.
    const std::string name(200, 'd');
    fs::create_directories(root / "Near");
    fs::create_directories(root / "Deep");
    makeChain(root / "Deep", name, 30);  // about 6,000 bytes of path
    // The destructor removes the deep tree also when an assertion ends the test early.
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            const int fd = ::open(root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            removeDeep(fd, "Deep");
            ::close(fd);
        }
    } cleanup{root};

    start();
    const InotifyWatchSet* set = watcher.watchSet(projectID);
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->isWatching("Near"));
    EXPECT_TRUE(set->isWatching("Deep"));
    // A branch is counted once, at the first folder that is too long; the folders further down are
    // not counted again.
    EXPECT_EQ(set->tooLongBranchCount(), 1u);
    ASSERT_EQ(set->tooLongBranches().size(), 1u);
    const std::string branch = set->tooLongBranches().front();
    const std::string parent = branch.substr(0, branch.rfind('/'));
    // PATH_MAX includes the closing null byte, so with 4096 a path of 4095 characters still fits
    // and one of 4096 does not. The 1 is the slash between root and branch.
    EXPECT_GE(set->rootPath().size() + 1 + branch.size(), std::size_t(PATH_MAX));
    EXPECT_TRUE(set->isWatching(parent)) << "the deepest folder that can be watched is";
    // A path has one folder more than it has slashes: "Deep/ddd" has one slash and is two folders
    // deep.
    const std::size_t depth = std::size_t(std::count(branch.begin(), branch.end(), '/')) + 1;
    // The description keeps the first three folders and the last one. Each name of 200 characters
    // is cut to 37 and an ellipsis, and the folders between are replaced by one more.
    EXPECT_EQ(InotifyWatchSet::branchDescription(branch),
              "\u201CDeep/" + name.substr(0, 37) + "\u2026/" + name.substr(0, 37) + "\u2026/\u2026/" + name.substr(0, 37) +
                  "\u2026\u201D, " + std::to_string(depth) + " folders deep");
    const auto told = [&] {
        std::size_t count = 0;
        for (const auto& line : logs.lines())
            if (line.message.find("go unnoticed: its path is longer than the system allows") != std::string::npos) ++count;
        return count;
    };
    EXPECT_EQ(told(), 1u);

    // The rest is watched: a picture written beside the branch is seen.
    const std::string image = path("Near/x.png");
    inChild([&] { writeFile(image.c_str()); });
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].scope(), ScanScope::partial({"Near/x.png"}, {}));

    // A new folder whose path is too long is left out as well, with no failure.
    const std::string deepest = set->rootPath() + "/" + parent;
    inChild([&] {
        const int fd = ::open(deepest.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        // This name is as long as its sibling's, so its path is too long by the same amount.
        if (fd >= 0) ::mkdirat(fd, std::string(200, 'e').c_str(), 0755);
        ::close(fd);
    });
    pumpUntil([&] { return set->tooLongBranchCount() == 2; }, 30000);
    pumpFor(500);
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(watcher.isWatching(projectID));
    EXPECT_EQ(set->tooLongBranchCount(), 2u);
    // The second branch is logged as well, once.
    EXPECT_EQ(told(), 2u);
}

TEST_F(FolderWatcherTest, PendingReasonsFoldAndStoppingCancelsTheCall) {
    start();
    // A short quiet time keeps the test quick. The reasons are scheduled directly, so no file has
    // to change on disk.
    watcher.debounceInterval = std::chrono::milliseconds(50);
    watcher.scheduleRescan(projectID, FolderChangeReason::contentChanged(ScanScope::partial({"a.png"}, {})));
    watcher.scheduleRescan(projectID, FolderChangeReason::contentChanged(ScanScope::partial({}, {"B"})));
    waitForCalls();
    ASSERT_EQ(reasons.size(), 1u);
    // Folding two content changes keeps both: the file of the first and the tree of the second.
    EXPECT_EQ(reasons[0].scope(), ScanScope::partial({"a.png"}, {"B"}));

    watcher.scheduleRescan(projectID, FolderChangeReason::rootChanged());
    watcher.scheduleRescan(projectID, FolderChangeReason::contentChanged(ScanScope::partial({"a.png"}, {})));
    waitForCalls(2);
    ASSERT_EQ(reasons.size(), 2u);
    // The root change wins although the content change was scheduled after it.
    EXPECT_TRUE(reasons[1].isRootChanged());

    watcher.scheduleRescan(projectID, FolderChangeReason::rootChanged());
    // No events are pumped between scheduling and stopping, so the 50 ms timer cannot have fired
    // yet.
    watcher.stopWatching(projectID);
    pumpFor(500);
    EXPECT_EQ(reasons.size(), 2u);
}

TEST(FolderWatcherChangeScope, BatchesReduceToTheirScope) {
    // The same folder in two spellings, one with a closing slash; paths below either one have to
    // come out relative to the project.
    const std::vector<std::string> roots{"/p/Project", "/alias/Project/"};
    auto none = [](const std::string&) { return false; };
    auto announced = [](const std::string&) { return true; };
    using F = FolderEvent;
    // One batch of events and the scope it should give. The function expected tells whether a path
    // was announced beforehand, and an empty scope means no refresh at all.
    struct Case {
        const char* name;
        std::vector<FolderEvent> events;
        std::function<bool(const std::string&)> expected;
        std::optional<ScanScope> scope;
    };
    // One path more than the 1000 that a partial scope may name.
    std::vector<F> many;
    for (int i = 0; i < 1001; ++i) many.push_back({"/p/Project/f" + std::to_string(i) + ".png", flags::itemCreated});
    // One row guards the edge of the root match: /p/ProjectX/a.png begins with the text of the
    // first root but lies outside it. Such a path cannot be placed in the project, so the answer
    // is a full scan.
    std::vector<Case> cases{
        {"created media file", {{"/p/Project/a.png", flags::itemCreated}}, none, ScanScope::partial({"a.png"}, {})},
        {"attribute change of media counts", {{"/p/Project/a.png", flags::itemInodeMetaMod}}, none,
         ScanScope::partial({"a.png"}, {})},
        {"second root spelling", {{"/alias/Project/d/a.png", flags::itemModified}}, none,
         ScanScope::partial({"d/a.png"}, {})},
        {"text file ignored", {{"/p/Project/a.txt", flags::itemCreated}}, none, std::nullopt},
        {"root itself adds nothing", {{"/p/Project", flags::itemInodeMetaMod}}, none, std::nullopt},
        {"created folder is a tree", {{"/p/Project/D", flags::itemCreated | flags::itemIsDir}}, none,
         ScanScope::partial({}, {"D"})},
        {"file inside new tree folds in",
         {{"/p/Project/D", flags::itemCreated | flags::itemIsDir}, {"/p/Project/D/a.png", flags::itemCreated}}, none,
         ScanScope::partial({}, {"D"})},
        {"unannounced media rename", {{"/p/Project/a.png", flags::itemRenamed}}, none, ScanScope::full()},
        {"unannounced folder rename", {{"/p/Project/D", flags::itemRenamed | flags::itemIsDir}}, none,
         ScanScope::full()},
        {"announced rename ignored", {{"/p/Project/a.png", flags::itemRenamed}}, announced, std::nullopt},
        {"non-media rename ignored", {{"/p/Project/a.tmp", flags::itemRenamed}}, none, std::nullopt},
        {"dropped history", {{"/p/Project/a.png", flags::itemCreated}, {"/p/Project", flags::kernelDropped}}, none,
         ScanScope::full()},
        {"outside the roots", {{"/p/ProjectX/a.png", flags::itemCreated}}, none, ScanScope::full()},
        {"more than 1000 paths", many, none, ScanScope::full()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FolderWatcherService::changeScope(c.events, roots, c.expected), c.scope) << c.name;
    }
    // Without any root no path can be placed, so this too has to end in a full scan and not in
    // silence.
    EXPECT_EQ(FolderWatcherService::changeScope({{"/x/a.png", flags::itemCreated}}, {}, none), ScanScope::full());
}

}  // namespace
}  // namespace vardel
