// Folder probes: the system's probe over real folders and mounts, and the prober's places, its
// timeout for probes that never answer, and answers that come after it.
#include "Vardel/library/project_bookmark.h"
#include "Vardel/picker/folder_probe.h"
#include "Vardel/picker/tests/picker_fixture.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;

class FolderProbes : public PickerFixture {
public:
    FolderProbe probeOf(const QByteArray& bookmark) {
        return FolderProber::systemProbe(BookmarkResolver::system(), QUuid::createUuid(), bookmark);
    }
    QByteArray bookmarkOf(const fs::path& folder) {
        std::error_code ec;
        auto bytes = BookmarkResolver::system().makeBookmark(folder, ec);
        EXPECT_TRUE(bytes) << ec.message();
        return bytes.value_or(QByteArray());
    }
    // A tmpfs of the test's own; false when this process may not mount.
    bool mountTmpfs(const fs::path& at, const char* options = nullptr, unsigned long flags = 0) {
        fs::create_directories(at);
        return ::mount("vardel-test", at.c_str(), "tmpfs", flags, options) == 0;
    }
};

TEST_F(FolderProbes, TheSystemProbeTellsFoundGoneUnreadableAndAbsentVolumes) {
    const fs::path folder = root() / "probe" / "Set";
    fs::create_directories(folder);
    const QByteArray bookmark = bookmarkOf(folder);
    FolderProbe found = probeOf(bookmark);
    ASSERT_TRUE(found.resolution.isResolved());
    EXPECT_FALSE(found.isReadOnly);
    ProjectBookmarkAccess::shared()->stop(found.resolution.folder()->url);

    fs::remove_all(folder);
    EXPECT_EQ(probeOf(bookmark).resolution.kind(), BookmarkResolution::Kind::bookmarkInvalid);

    // Bytes that are not a bookmark: truncated, garbage, empty.
    for (const QByteArray& corrupt : {bookmark.left(bookmark.size() / 2), QByteArray("VDBK\x02garbage"), QByteArray()})
        EXPECT_EQ(probeOf(corrupt).resolution.kind(), BookmarkResolution::Kind::bookmarkInvalid);

    const FolderProbe away = probeOf(bookmarkOnMissingVolume("Archive", "Set"));
    EXPECT_EQ(away.resolution.kind(), BookmarkResolution::Kind::volumeNotMounted);
    EXPECT_EQ(away.volumeName, QStringLiteral("vardel-test-Archive"));
}

TEST_F(FolderProbes, AVolumeUnmountedUnderneathIsNotConnectedAndAReadOnlyOneIsReadOnly) {
    const fs::path mountPoint = root() / "volume";
    if (!mountTmpfs(mountPoint)) GTEST_SKIP() << "this process may not mount a tmpfs";
    const fs::path folder = mountPoint / "Shoot";
    fs::create_directories(folder);
    const QByteArray bookmark = bookmarkOf(folder);
    FolderProbe found = probeOf(bookmark);
    ASSERT_TRUE(found.resolution.isResolved());
    ProjectBookmarkAccess::shared()->stop(found.resolution.folder()->url);
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0);
    const FolderProbe gone = probeOf(bookmark);
    EXPECT_EQ(gone.resolution.kind(), BookmarkResolution::Kind::volumeNotMounted);
    EXPECT_EQ(gone.volumeName, QStringLiteral("volume"));

    const fs::path readOnly = root() / "readonly";
    ASSERT_TRUE(mountTmpfs(readOnly, nullptr, MS_RDONLY));
    EXPECT_TRUE(ProjectCardData::isReadOnly(readOnly));
    const FolderProbe ro = probeOf(bookmarkOf(readOnly));
    EXPECT_TRUE(ro.resolution.isResolved());
    EXPECT_TRUE(ro.isReadOnly);
    if (ro.resolution.folder()) ProjectBookmarkAccess::shared()->stop(ro.resolution.folder()->url);
    ::umount2(readOnly.c_str(), MNT_DETACH);
    EXPECT_FALSE(ProjectCardData::isReadOnly(root()));
}

TEST_F(FolderProbes, AProbeThatNeverAnswersTimesOutAndFreesItsPlace) {
    // The stuck probe waits on a promise the test keeps until the end; nothing of the prober or
    // the test is touched by it afterwards.
    auto stuck = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::shared_future<void>>(stuck->get_future().share());
    const QUuid stuckID = QUuid::createUuid();
    FolderProber slow(
        [gate, stuckID](const QUuid& id, const QByteArray&) {
            if (id == stuckID) gate->wait();
            FolderProbe p;
            p.id = id;
            p.resolution = BookmarkResolution::volumeNotMounted();
            return p;
        },
        ProjectBookmarkAccess::shared());
    slow.setWidth(1);
    slow.setTimeout(std::chrono::milliseconds(150));
    auto first = slow.probe(stuckID, {});
    auto second = slow.probe(QUuid::createUuid(), {});
    EXPECT_EQ(slow.queued(), 1);
    ASSERT_TRUE(pumpUntil([&] { return first.isFinished() && second.isFinished(); }, 5000));
    EXPECT_TRUE(first.result().timedOut);
    EXPECT_FALSE(second.result().timedOut);
    EXPECT_EQ(second.result().resolution.kind(), BookmarkResolution::Kind::volumeNotMounted);
    EXPECT_EQ(slow.running(), 0);
    stuck->set_value();
}

TEST_F(FolderProbes, AResolvedAnswerAfterTheTimeoutGivesItsAccessBack) {
    const fs::path folder = root() / "late";
    fs::create_directories(folder);
    const QByteArray bookmark = bookmarkOf(folder);
    auto go = std::make_shared<std::promise<void>>();
    auto gate = std::make_shared<std::shared_future<void>>(go->get_future().share());
    FolderProber late(
        [gate](const QUuid& id, const QByteArray& b) {
            gate->wait();
            return FolderProber::systemProbe(BookmarkResolver::system(), id, b);
        },
        ProjectBookmarkAccess::shared());
    late.setTimeout(std::chrono::milliseconds(50));
    auto future = late.probe(QUuid::createUuid(), bookmark);
    ASSERT_TRUE(pumpUntil([&] { return future.isFinished(); }, 5000));
    EXPECT_TRUE(future.result().timedOut);
    const fs::path canonical = fs::canonical(folder);
    go->set_value();
    ASSERT_TRUE(pumpUntil([] { return FolderProber::livingThreads() == 0; }, 5000));
    pumpFor(50);
    EXPECT_EQ(ProjectBookmarkAccess::shared()->count(canonical), 0);
}

TEST_F(FolderProbes, AProjectDeletedDuringItsProbeShowsBrokenAndThenGoes) {
    const QUuid id = makeProject("Doomed");
    RecentProjectsViewModel model(recentServices());
    probes.hold(id);
    model.startObserving();
    auto p = project(id);
    projects().context().deleteObject(p);
    projects().context().save();
    probes.release(id);
    ASSERT_TRUE(pumpUntil([&] { return model.runningProbeRuns() == 0; }));
    // The reload after the deletion drops it; until then it showed as broken.
    ASSERT_TRUE(pumpUntil([&] { return model.projects().empty(); }, 2000));
    EXPECT_FALSE(model.cardStatus().contains(id));
}

TEST_F(FolderProbes, AStuckProbeDoesNotHoldTheModelsProbesOfOtherFolders) {
    const QUuid stuck = makeProject("Stuck");
    const QUuid fine = makeProject("Fine");
    probes.hold(stuck);
    prober.setWidth(1);
    prober.setTimeout(std::chrono::milliseconds(200));
    RecentProjectsViewModel model(recentServices());
    model.startObserving();
    ASSERT_TRUE(pumpUntil([&] { return model.runningProbeRuns() == 0; }, 5000));
    EXPECT_EQ(model.cardStatus().value(stuck).folder, FolderState::broken);
    EXPECT_EQ(model.cardStatus().value(fine).folder, FolderState::ok);
    probes.release(stuck);
}

}  // namespace
}  // namespace vardel::test
