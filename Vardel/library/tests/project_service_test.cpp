/*
 * Drives the project service over real folders, a real store file and a real bookmark resolver,
 * covering opening, renaming, relinking, listing and removing projects. Opening looks for a known
 * project first, by path and then by bookmark, and creates one just when asked to. Results are
 * checked on the live objects and again through a fresh context, which shows what was saved. Tests
 * that need a failure refuse writes for a while or replace one of the service's function members,
 * and many also check that folder access counts return to zero.
 */
#include "Vardel/library/project_service.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/library/project_bookmark.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/library/project_service_folder_resolution.h"
#include "Vardel/support/testing/project_bookmark_test_folder.h"
#include "Vardel/library/tests/project_service_test_support.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace fs = std::filesystem;
using namespace vardel;
using vardel::test::RefusedWrites;
using vardel::test::TestFolder;
using vardel::test::waitFor;
using vardel::test::waitUntil;
using Removal = ProjectService::ProjectRemovalResult;

namespace {

// Records what a removal asked of the neighbouring services.
class RecordingNeighbours : public ProjectServiceNeighbours {
public:
    void cancelRunningScan(const QUuid& id) override { note("scan", id); }
    void cancelBackgroundPasses(const QUuid& id) override { note("passes", id); }
    void invalidateFolderListings(const QUuid& id) override { note("listings", id); }
    void removeThumbnail(const QUuid& id) override { note("thumbnail", id); }
    // An active day belongs to no project, so a null id fills the pair.
    void noteActiveDay() override { note("activeDay", QUuid()); }

    // Returns a copy made under the lock, so a caller can walk the list while further calls arrive
    // from other threads.
    std::vector<std::pair<std::string, QUuid>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Takes its snapshot through calls() and does not lock by itself; std::mutex is not recursive,
    // so locking here as well would deadlock. The order of the calls is kept.
    std::vector<QUuid> callsOf(const std::string& what) const {
        std::vector<QUuid> out;
        for (const auto& [w, id] : calls())
            if (w == what) out.push_back(id);
        return out;
    }

private:
    void note(std::string what, const QUuid& id) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(std::move(what), id);
    }
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, QUuid>> calls_;
};

class ProjectServiceTest : public ::testing::Test {
protected:
    // The mount table is a snapshot of the system's real mounts, taken once, so mounts that change
    // during a test have no effect. The trash lies inside the temporary folder, so the user's own
    // trash plays no part. The queue's function uses the resolver member, which therefore has to
    // be declared before the queue and outlive it.
    ProjectServiceTest()
        : mounts(std::make_shared<FixedMountTable>(ProcMountTable().mounts())),
          access(std::make_shared<ProjectBookmarkAccess>()),
          resolver(mounts, TrashLocations(folder.root() / "xdg" / "Trash", ::getuid()), access),
          queue("test.bookmark-opening", 4,
                [this](const QByteArray& b, BookmarkResolutionOptions o) { return resolver.resolveBookmark(b, o); },
                access),
          store(LibraryStore::openFile(folder.root() / "library" / "Vardel.sqlite")),
          neighbours(std::make_shared<RecordingNeighbours>()),
          service(store->viewContext(), resolver, queue, neighbours) {
        AppLogger::setDebugLogging(false);
    }
    // The members still exist while this body runs, so events queued by the service are delivered
    // to live objects.
    ~ProjectServiceTest() override { QCoreApplication::processEvents(); }

    ObjectContext& view() { return store->viewContext(); }

    // Opens a folder through the service's asynchronous entry point and waits for it. The result
    // is null when no project matches and creating is off, or when the projects could not be
    // fetched. A creation failure comes out of result() as an exception.
    std::shared_ptr<ProjectEntity> open(const fs::path& path, bool create = true) {
        auto future = service.project(path, create);
        EXPECT_TRUE(waitFor(future));
        return future.result();
    }

    // The case of the creation failure that opening the folder ends with; none when it succeeds.
    std::optional<ProjectCreationFailure::Case> openingFailure(const fs::path& path) {
        auto future = service.project(path, true);
        EXPECT_TRUE(waitFor(future));
        try {
            // QFuture rethrows an exception stored by the task, so the failure arrives here and
            // not at the call that started the work.
            future.waitForFinished();
            (void)future.result();
        } catch (const ProjectCreationFailure& f) {
            return f.failureCase();
        }
        return std::nullopt;
    }

    Removal remove(const QUuid& id) {
        auto future = service.removeProject(id);
        EXPECT_TRUE(waitFor(future));
        return future.result();
    }

    // A new context counts the rows that are really stored; changes waiting unsaved in the view
    // context do not show up.
    std::int64_t countOf(std::string_view entity) {
        auto reader = store->newBackgroundContext();
        FetchRequest request;
        request.entityName = std::string(entity);
        return reader->count(request);
    }

    // Reads the project through its own context, so the values come from the store and not from
    // the object under test. The context is moved into keepAlive, because the returned entity
    // belongs to it and is used after this method ends.
    std::shared_ptr<ProjectEntity> storedProject(const QUuid& id) {
        auto reader = store->newBackgroundContext();
        auto p = reader->fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(id)));
        keepAlive.push_back(std::move(reader));
        return p;
    }

    // Members are built in this order and destroyed in reverse. The temporary folder comes first
    // because the trash path and the store file lie in it, and the service comes after everything
    // it refers to.
    TestFolder folder;
    std::shared_ptr<FixedMountTable> mounts;
    std::shared_ptr<ProjectBookmarkAccess> access;
    BookmarkResolver resolver;
    BookmarkLookupQueue queue;
    std::shared_ptr<LibraryStore> store;
    std::shared_ptr<RecordingNeighbours> neighbours;
    ProjectService service;
    // Declared last so that these contexts are destroyed before the store they read from.
    std::vector<std::unique_ptr<ObjectContext>> keepAlive;
};

}  // namespace

TEST_F(ProjectServiceTest, OpeningAFolderCreatesAProjectThatEveryWayInFindsAgain) {
    const fs::path renders = folder.makeFolder("Renders");
    // A link to the folder is a second spelling of the same place and must not lead to a second
    // project.
    fs::create_directory_symlink(renders, folder.root() / "link");

    auto project = open(renders);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name(), "Renders");
    EXPECT_EQ(project->folderPath(), renders.string());
    const auto bookmark = ProjectBookmark::decode(QByteArray::fromStdString(project->folderBookmark()));
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(bookmark->path, renders.string());
    // Creating a project notes the active day once.
    EXPECT_EQ(neighbours->callsOf("activeDay").size(), 1u);
    ASSERT_TRUE(storedProject(project->id()));

    // Four spellings of one folder: the plain path, the link, a trailing slash, and a detour where
    // "Renders/./../Renders" leads back to "Renders".
    for (const fs::path& again : {renders, folder.root() / "link", fs::path(renders.string() + "/"),
                                  folder.root() / "Renders" / "." / ".." / "Renders"}) {
        auto found = open(again);
        ASSERT_TRUE(found) << again;
        EXPECT_EQ(found->id(), project->id()) << again;
    }
    EXPECT_EQ(countOf("ProjectEntity"), 1);
    EXPECT_EQ(access->count(renders), 0) << "the lookup keeps no access open";
}

TEST_F(ProjectServiceTest, StoredPathWinsEvenWhenTheFolderIsGoneAndNothingIsMadeWithoutTheFlag) {
    const fs::path renders = folder.makeFolder("Renders");
    const fs::path other = folder.makeFolder("Other");
    auto project = open(renders);
    ASSERT_TRUE(project);
    // With the folder gone there is nothing to resolve, so the match can come just from the path
    // text in the store.
    fs::remove(renders);
    auto found = open(renders);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), project->id());

    // Without the create flag an unknown folder gives null, and no row is written.
    EXPECT_EQ(open(other, false), nullptr);
    EXPECT_EQ(countOf("ProjectEntity"), 1);
}

TEST_F(ProjectServiceTest, FolderRenamedInPlaceIsFoundThroughItsBookmarkAndTheNameFollowsUnlessTheUserGaveOne) {
    const fs::path renders = folder.makeFolder("Renders");
    const fs::path shoot = folder.makeFolder("Shoot");
    auto followed = open(renders);
    auto named = open(shoot);
    ASSERT_TRUE(followed && named);
    // A name that differs from the folder's marks it as the user's own, which later keeps the move
    // from replacing it.
    ASSERT_TRUE(service.rename(named, "My Set"));
    const std::string oldBookmark = followed->folderBookmark();

    // A rename within one file system keeps the inode, so the bookmark still leads to the folder
    // although the stored path no longer does.
    fs::rename(renders, folder.root() / "Final");
    fs::rename(shoot, folder.root() / "Shoot 2");

    auto found = open(folder.root() / "Final");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id(), followed->id());
    EXPECT_EQ(found->folderPath(), (folder.root() / "Final").string());
    EXPECT_EQ(found->name(), "Final");
    EXPECT_NE(found->folderBookmark(), oldBookmark) << "the stale bookmark was renewed";

    auto foundNamed = open(folder.root() / "Shoot 2");
    ASSERT_TRUE(foundNamed);
    EXPECT_EQ(foundNamed->id(), named->id());
    EXPECT_EQ(foundNamed->name(), "My Set");
    EXPECT_EQ(foundNamed->folderPath(), (folder.root() / "Shoot 2").string());

    // Saved, not just changed in memory.
    EXPECT_EQ(storedProject(followed->id())->name(), "Final");
    EXPECT_EQ(storedProject(followed->id())->folderBookmark(), found->folderBookmark());
    EXPECT_EQ(countOf("ProjectEntity"), 2);
    EXPECT_EQ(access->count(folder.root() / "Final"), 0);
}

TEST_F(ProjectServiceTest, FoldersThatCannotBecomeProjects) {
    using Case = ProjectCreationFailure::Case;
    // Trash is recognised in two ways: by a ".Trash" folder on the way to the target, and by the
    // trash location the fixture gave the resolver.
    EXPECT_EQ(openingFailure(folder.makeFolder("vol/.Trash/Renders")), Case::folderInTrash);
    EXPECT_EQ(openingFailure(folder.makeFolder("xdg/Trash/files/Renders")), Case::folderInTrash);
    EXPECT_EQ(openingFailure(folder.root() / "missing"), Case::bookmarkFailed);

    // A loop of links, and a path longer than the system allows.
    fs::create_directory_symlink(folder.root() / "loopB", folder.root() / "loopA");
    // The two links point at each other, so resolving either one never reaches a folder. This and
    // the overlong path must end as an ordinary bookmark failure and not as a file system
    // exception escaping from the service.
    fs::create_directory_symlink(folder.root() / "loopA", folder.root() / "loopB");
    EXPECT_EQ(openingFailure(folder.root() / "loopA"), Case::bookmarkFailed);
    EXPECT_EQ(openingFailure(folder.root() / std::string(PATH_MAX + 10, 'x')), Case::bookmarkFailed);

    const fs::path locked = folder.makeFolder("Locked");
    // Stands in for the real bookmark maker and reports a permission error, which must come out as
    // its own case and not as the general bookmark failure.
    service.makeFolderBookmark = [](const fs::path&, std::error_code& ec) -> std::optional<QByteArray> {
        ec = std::make_error_code(std::errc::permission_denied);
        return std::nullopt;
    };
    EXPECT_EQ(openingFailure(locked), Case::permissionDenied);
    // None of the refused folders left a row, and none counted as activity.
    EXPECT_EQ(countOf("ProjectEntity"), 0);
    EXPECT_TRUE(neighbours->callsOf("activeDay").empty());
}

namespace {

// Runs body in a child process as the user nobody and returns its exit code; -1 when the child did
// not exit normally, 100 when privileges could not be dropped.
int runAsNobody(const std::function<int()>& body) {
    // The child gets a copy of the test process, so what it changes about its user or its memory
    // does not reach the parent. Its answer comes back just as an exit code.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once the user id is dropped, the process may no longer change its
        // groups. _exit ends the child without running exit handlers or flushing output that
        // belongs to the parent.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(ProjectServiceTest, AFolderTheUserMayNotReadFailsWithPermissionDenied) {
    ::chmod(folder.root().c_str(), 0755);
    // Two ways to be shut out: a folder that may not be read itself, and one that lies behind a
    // parent that may not be entered.
    const fs::path locked = folder.makeFolder("Locked");
    const fs::path behind = folder.makeFolder("Closed/Inner");
    ::chmod(locked.c_str(), 0000);
    ::chmod((folder.root() / "Closed").c_str(), 0000);
    for (const fs::path& target : {locked, behind}) {
        // The bookmark fails before anything is written, so the child never touches the store.
        const auto attempt = [&]() -> int {
            try {
                service.createProject("Locked", target);
            } catch (const ProjectCreationFailure& f) {
                // The failure case travels as the exit code, so its number must differ from 50,
                // which means that no failure was thrown, and from 100, which means that
                // privileges were not dropped.
                return static_cast<int>(f.failureCase());
            }
            return 50;
        };
        // Root passes by the mode bits, so the folders would look readable to it. When the tests
        // run as root, the attempt is therefore made in a child as another user; otherwise it runs
        // right here.
        const int result = ::geteuid() == 0 ? runAsNobody(attempt) : attempt();
        if (result == 100) GTEST_SKIP() << "running as root, and the test could not drop to the user nobody";
        EXPECT_EQ(result, static_cast<int>(ProjectCreationFailure::Case::permissionDenied)) << target;
    }
    EXPECT_EQ(countOf("ProjectEntity"), 0);
}

TEST_F(ProjectServiceTest, ProjectCreationWhoseSaveFailsLeavesNothingBehind) {
    const fs::path renders = folder.makeFolder("Renders");
    {
        // Inserts into the project table fail while this object lives, and the end of the block
        // lifts the refusal again.
        RefusedWrites refused(view(), "project", "INSERT");
        EXPECT_EQ(openingFailure(renders), ProjectCreationFailure::Case::saveFailed);
        // The rejected project must also leave the context; otherwise the next unrelated save
        // would try to insert it again.
        EXPECT_FALSE(view().hasChanges());
    }
    EXPECT_EQ(countOf("ProjectEntity"), 0);
    EXPECT_TRUE(open(renders));
}

TEST_F(ProjectServiceTest, AFailingProjectFetchFindsNothingAndCreatesNothing) {
    const fs::path renders = folder.makeFolder("Renders");
    // A temporary table of the same name hides the projects from this connection's reads.
    view().connection().execute("CREATE TEMP TABLE project (unrelated INTEGER)");
    ScopedLogCapture logs;
    // SQLite looks up an unqualified table name among the temporary tables first, so the fetch
    // meets a table without the expected columns and fails. That must not be taken for "no project
    // matches", or a folder already known would get a second project.
    EXPECT_EQ(open(renders, true), nullptr);
    view().connection().execute("DROP TABLE temp.project");
    bool logged = false;
    for (const auto& line : logs.lines("CoreData"))
        logged = logged || line.message.rfind("Failed to fetch projects for folder lookup: ", 0) == 0;
    EXPECT_TRUE(logged);
    // The count goes through a new context, which would show a row written in spite of the failed
    // lookup.
    EXPECT_EQ(countOf("ProjectEntity"), 0);
}

TEST_F(ProjectServiceTest, FolderNamesAreBytesAndKeptAsTheyAre) {
    // Not valid UTF-8, and a newline: the folder path and the name keep the exact bytes, so the
    // same folder is found again and a different one is not.
    const fs::path odd = folder.makeFolder("caf\xe9\nset");
    // The same visible name in valid UTF-8, where the accented letter takes two bytes and not one.
    // The last check shows that the two folders get different projects.
    folder.makeFolder("caf\xc3\xa9\nset");
    auto project = open(odd);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name(), "caf\xe9\nset");
    EXPECT_EQ(project->folderPath(), odd.string());
    EXPECT_EQ(open(odd)->id(), project->id());
    EXPECT_NE(open(folder.root() / "caf\xc3\xa9\nset")->id(), project->id());
}

TEST_F(ProjectServiceTest, FolderSwappedForALinkToTheRootIsNotTakenForTheProject) {
    const fs::path renders = folder.makeFolder("Renders");
    auto project = open(renders);
    ASSERT_TRUE(project);
    fs::remove(renders);
    // The path text still equals the stored one, but it now leads elsewhere. A match on the text
    // alone would hand out the project for the root folder, so a path that resolves counts by its
    // target.
    fs::create_directory_symlink("/", renders);
    EXPECT_EQ(open(renders, false), nullptr) << "the link leads to /, which no project has";
    // The failed lookup must not rewrite the project either, which keeps its old path.
    EXPECT_EQ(project->folderPath(), renders.string());
    EXPECT_EQ(access->count("/"), 0);
}

TEST_F(ProjectServiceTest, RecentAndPickerListsAndPinning) {
    std::vector<std::shared_ptr<ProjectEntity>> projects;
    for (int i = 0; i < 7; ++i) {
        auto p = open(folder.makeFolder("P" + std::to_string(i)));
        // One second apart, so the order by last opening is definite: P6 is the newest and P0 the
        // oldest.
        p->setLastOpenedAt(QDateTime::fromSecsSinceEpoch(1'700'000'000 + i));
        projects.push_back(p);
    }
    view().save();
    const auto recent = service.recentProjects();
    // The recent list stops at five, so of seven projects P6 down to P2 remain.
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent.front()->name(), "P6");
    EXPECT_EQ(recent.back()->name(), "P2");

    // P0 is the oldest, so it can lead the picker just by being pinned; P6 follows as the newest
    // of the unpinned ones.
    EXPECT_TRUE(service.setPinned(projects[0], true));
    EXPECT_EQ(service.pickerProjects().front()->name(), "P0");
    EXPECT_EQ(service.pickerProjects()[1]->name(), "P6");
    {
        // Nothing is written for the state the project already has, so a refusing store is no matter.
        RefusedWrites refused(view(), "project", "UPDATE");
        EXPECT_TRUE(service.setPinned(projects[0], true));
        EXPECT_TRUE(service.setPinned(projects[1], false));
        // A real change needs a save, which is refused. The call returns false and the flag goes
        // back, in memory as well as in the store.
        EXPECT_FALSE(service.setPinned(projects[1], true));
        EXPECT_FALSE(projects[1]->isPinned());
    }
    EXPECT_FALSE(storedProject(projects[1]->id())->isPinned());
    EXPECT_TRUE(service.setPinned(projects[0], false));
    EXPECT_EQ(service.pickerProjects().front()->name(), "P6");
}

TEST_F(ProjectServiceTest, RenameTrimsRefusesBlanksAndPutsTheOldNameBackWhenTheSaveFails) {
    auto project = open(folder.makeFolder("Renders"));
    // Blank is meant in the Unicode sense: the no-break space and the line separator are trimmed
    // like ordinary spaces, which leaves an empty name.
    for (const char* blank : {"", "   ", "\n\t ", "\u00a0\u2028"}) EXPECT_FALSE(service.rename(project, blank)) << blank;
    EXPECT_EQ(project->name(), "Renders");
    EXPECT_TRUE(service.rename(project, "  Night shoot \n"));
    EXPECT_EQ(project->name(), "Night shoot");
    EXPECT_EQ(storedProject(project->id())->name(), "Night shoot");
    {
        RefusedWrites refused(view(), "project", "UPDATE");
        // The comparison is made after trimming, so " Night shoot " equals the current name and
        // succeeds although the store refuses updates.
        EXPECT_TRUE(service.rename(project, " Night shoot ")) << "the same name needs no save";
        EXPECT_FALSE(service.rename(project, "Day shoot"));
        EXPECT_EQ(project->name(), "Night shoot");
        // The old name was put back in such a way that the object no longer counts as changed, so
        // a later save has nothing to write for it.
        EXPECT_FALSE(view().hasChanges());
    }
    EXPECT_EQ(storedProject(project->id())->name(), "Night shoot");
}

TEST_F(ProjectServiceTest, RelinkRefusesAFolderOfAnotherProjectOrTheTrashAndRestoresOnAFailedSave) {
    auto renders = open(folder.makeFolder("Renders"));
    auto other = open(folder.makeFolder("Other"));
    ASSERT_TRUE(service.rename(other, "Other work"));
    const fs::path moved = folder.makeFolder("Moved");

    // Gives the failure of a relink as a value, or nothing when it went through, so one test can
    // check several refusals in a row.
    const auto relinkFailure = [&](const fs::path& to) -> std::optional<RelinkFailure> {
        try {
            service.relinkProject(renders, to);
        } catch (const RelinkFailure& f) {
            return f;
        }
        return std::nullopt;
    };
    // The folder belongs to the other project, and the error names that project by its current
    // name, "Other work", and not by its folder.
    const auto taken = relinkFailure(folder.root() / "Other");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->failureCase(), RelinkFailure::Case::folderAlreadyLinked);
    EXPECT_EQ(taken->existingProjectName(), "Other work");
    EXPECT_STREQ(taken->what(),
                 "This folder is already linked to the project \"Other work\". Choose a different folder.");
    // ".Trashes" counts as trash too, besides the ".Trash" folder used in the creation test.
    EXPECT_EQ(relinkFailure(folder.makeFolder("vol/.Trashes/Renders"))->failureCase(), RelinkFailure::Case::folderInTrash);
    EXPECT_EQ(relinkFailure(folder.root() / "absent")->failureCase(), RelinkFailure::Case::bookmarkFailed);
    EXPECT_EQ(renders->folderPath(), (folder.root() / "Renders").string());

    const std::string oldBookmark = renders->folderBookmark();
    {
        // Path and bookmark change together in a relink, so both must return when the save fails.
        // A new path beside the old bookmark would point to two different folders.
        RefusedWrites refused(view(), "project", "UPDATE");
        EXPECT_EQ(relinkFailure(moved)->failureCase(), RelinkFailure::Case::saveFailed);
        EXPECT_EQ(renders->folderPath(), (folder.root() / "Renders").string());
        EXPECT_EQ(renders->folderBookmark(), oldBookmark);
    }
    EXPECT_FALSE(relinkFailure(moved));
    // The check for a folder already in use has to leave out the project being relinked, or this
    // second call would find the project itself.
    EXPECT_FALSE(relinkFailure(moved)) << "relinking to its own folder is not refused";
    EXPECT_EQ(storedProject(renders->id())->folderPath(), moved.string());
    EXPECT_EQ(ProjectBookmark::decode(QByteArray::fromStdString(renders->folderBookmark()))->path, moved.string());
    EXPECT_EQ(open(moved)->id(), renders->id());
}

namespace {

// A project with media records and a history row in the store.
std::vector<QUuid> addMedia(ObjectContext& context, const std::shared_ptr<ProjectEntity>& project, int count) {
    std::vector<QUuid> ids;
    for (int i = 0; i < count; ++i) {
        auto media = context.insert<MediaEntity>();
        MediaMetadata m;
        m.relativePath = "image" + std::to_string(i) + ".png";
        m.mediaType = "image";
        media->apply(m);
        // The link to the project decides which rows a removal takes along; the history row below
        // gets the same link.
        media->setProject(project);
        ids.push_back(media->id());
    }
    auto history = context.insert<GenerationHistoryEntity>();
    GenerationRecord record;
    record.createdAt = QDateTime::currentDateTimeUtc();
    record.templateName = "Portrait";
    record.provider = "local";
    record.status = "completed";
    history->update(record);
    history->setRelatedObject("project", project);
    // Saved here because the background delete works in another context and can see stored rows
    // only.
    context.save();
    return ids;
}

}  // namespace

TEST_F(ProjectServiceTest, RemovalDeletesTheRowsOffTheMainThreadAndTellsTheNeighbours) {
    auto project = open(folder.makeFolder("Renders"));
    auto kept = open(folder.makeFolder("Kept"));
    const QUuid id = project->id();
    const auto mediaIds = addMedia(view(), project, 3);
    addMedia(view(), kept, 1);
    FetchRequest mediaOfProject;
    mediaOfProject.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(id));
    // These objects stay loaded in the view context, so the test can see whether a delete made in
    // another context reaches them.
    const auto media = view().fetch<MediaEntity>(mediaOfProject);
    ASSERT_EQ(media.size(), 3u);

    Qt::HANDLE deletingThread = nullptr;
    // Wraps the real delete to note the thread it runs on. The test reads the variable after the
    // future has finished, so the two threads do not touch it at the same time.
    service.backgroundDelete = [&](const QUuid& projectId, std::shared_ptr<LibraryStore> s) {
        return QtConcurrent::run([&deletingThread, projectId, s] {
            deletingThread = QThread::currentThreadId();
            return ProjectService::deleteProjectInBackground(projectId, s);
        });
    };
    EXPECT_EQ(remove(id), Removal::removed);
    EXPECT_NE(deletingThread, QThread::currentThreadId());
    EXPECT_TRUE(service.removingProjectIDs().isEmpty());

    // The objects held since before the removal turn into deleted ones, without a new fetch by the
    // test.
    EXPECT_TRUE(project->isDeleted());
    for (const auto& m : media) EXPECT_TRUE(m->isDeleted());
    EXPECT_EQ(view().objectWithId(ProjectEntity::entityName, id), nullptr);
    EXPECT_EQ(countOf("ProjectEntity"), 1);
    EXPECT_EQ(countOf("MediaEntity"), 1);
    // What is left belongs to the kept project: one media record and one history row.
    EXPECT_EQ(countOf("GenerationHistoryEntity"), 1);

    EXPECT_EQ(neighbours->callsOf("scan"), std::vector<QUuid>{id});
    EXPECT_EQ(neighbours->callsOf("passes"), std::vector<QUuid>{id});
    EXPECT_EQ(neighbours->callsOf("listings"), std::vector<QUuid>{id});
    // Thumbnails may still be in the works when the removal reports its result, so the test waits
    // for all three. Their order is not fixed, hence the sorting of both lists.
    ASSERT_TRUE(waitUntil([&] { return neighbours->callsOf("thumbnail").size() == 3; }));
    auto removedThumbnails = neighbours->callsOf("thumbnail");
    std::sort(removedThumbnails.begin(), removedThumbnails.end());
    auto expected = mediaIds;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removedThumbnails, expected);
}

TEST_F(ProjectServiceTest, TwoRemovalsAtOnceAndRemovalsOfUnknownIds) {
    auto project = open(folder.makeFolder("Renders"));
    const QUuid id = project->id();

    // The first removal waits in its background delete until the test lets it go on.
    auto release = std::make_shared<QPromise<void>>();
    release->start();
    // The delete is attached to the promise and starts on a pool thread once the promise is
    // finished, so the removal can be held halfway for as long as the test needs.
    service.backgroundDelete = [release](const QUuid& projectId, std::shared_ptr<LibraryStore> s) {
        return release->future().then(QtFuture::Launch::Async,
                                      [projectId, s] { return ProjectService::deleteProjectInBackground(projectId, s); });
    };
    auto first = service.removeProject(id);
    // This call to the neighbours shows that the first removal is under way, so the second request
    // meets it in progress.
    ASSERT_TRUE(waitUntil([&] { return neighbours->callsOf("passes").size() == 1; }));
    auto second = service.removeProject(id);
    // The second request is answered at once and does not wait for the first, which is still held.
    ASSERT_TRUE(second.isFinished());
    EXPECT_EQ(second.result(), Removal::alreadyRemoving);
    EXPECT_FALSE(first.isFinished());
    release->finish();
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(first.result(), Removal::removed);

    ScopedLogCapture logs;
    EXPECT_EQ(remove(id), Removal::notFound);
    EXPECT_EQ(remove(id), Removal::notFound) << "a miss does not leave the id marked as removing";
    const auto lines = logs.lines("CoreData");
    ASSERT_EQ(lines.size(), 2u);
    // The id is logged in upper case and without braces, so a search in the log has to use that
    // form.
    EXPECT_EQ(lines[0].message, "Could not find project: " + id.toString(QUuid::WithoutBraces).toUpper().toStdString());
}

TEST_F(ProjectServiceTest, RemovalWhoseDeleteFailsReportsFailedAndKeepsTheProject) {
    auto project = open(folder.makeFolder("Renders"));
    addMedia(view(), project, 2);
    {
        // The background context's connection is the one that writes; refuse it there.
        service.backgroundDelete = [](const QUuid&, std::shared_ptr<LibraryStore>) {
            // An empty optional is how the background delete says that it failed; here it arrives
            // in a future that is already finished.
            return QtFuture::makeReadyFuture(std::optional<ProjectService::DeletionOutcome>());
        };
        EXPECT_EQ(remove(project->id()), Removal::failed);
    }
    // The mark for a running removal is taken off after a failure as well, or the project could
    // never be removed later.
    EXPECT_TRUE(service.removingProjectIDs().isEmpty());
    EXPECT_FALSE(project->isDeleted());
    EXPECT_EQ(countOf("MediaEntity"), 2);

    // The real background delete, refused by the store: no outcome.
    auto writer = store->newBackgroundContext();
    // An ordinary trigger is part of the database and so holds for other connections too,
    // including the one that the delete opens for itself. ABORT undoes the statement that fired
    // it.
    writer->connection().execute(
        "CREATE TRIGGER refuse_project_delete BEFORE DELETE ON project BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(ProjectService::deleteProjectInBackground(project->id(), store), std::nullopt);
    writer->connection().execute("DROP TRIGGER refuse_project_delete");
    // An unknown id gives no outcome either, so an empty result alone does not tell a missing
    // project from a failed delete.
    EXPECT_EQ(ProjectService::deleteProjectInBackground(QUuid::createUuid(), store), std::nullopt);
    const auto outcome = ProjectService::deleteProjectInBackground(project->id(), store);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->mediaIDs.size(), 2u);
    EXPECT_EQ(outcome->historyIDs.size(), 1u);
    // One project, two media records and one history row make four, and the project comes first.
    ASSERT_EQ(outcome->deletedObjectIDs.size(), 4u);
    EXPECT_EQ(outcome->deletedObjectIDs.front(), project->id());
}

// Applying resolutions directly.

TEST_F(ProjectServiceTest, AMoveOntoAnotherProjectsFolderIsRefusedAndDeletedProjectsGiveTheirAccessBack) {
    const fs::path renders = folder.makeFolder("Renders");
    auto project = open(renders);
    auto other = open(folder.makeFolder("Final"));
    // The other project's folder is replaced by the renamed one. The first project's bookmark now
    // leads to a path that the store still assigns to the other project.
    fs::remove(folder.root() / "Final");
    fs::rename(renders, folder.root() / "Final");

    const QByteArray bookmark = QByteArray::fromStdString(project->folderBookmark());
    ScopedLogCapture logs;
    const auto resolution = resolver.resolveBookmark(bookmark, BookmarkResolutionOptions{});
    ASSERT_TRUE(resolution.isResolved());
    const auto result = applyFolderResolution(*project, resolution, true, *access);
    EXPECT_EQ(result.kind, FolderResolutionResult::Kind::success);
    // The result is a success because the folder itself can be used, and a success hands over an
    // access that the receiver has to stop.
    access->stop(result.url);
    EXPECT_EQ(project->folderPath(), renders.string()) << "one folder, one project";
    EXPECT_EQ(project->name(), "Renders");
    EXPECT_EQ(project->folderBookmark(), bookmark.toStdString()) << "nor its bookmark";
    // Refusing the move leaves no half-made change waiting for the next save.
    EXPECT_FALSE(view().hasChanges());
    const auto errors = logs.lines("FileSystem");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().message, "Project folder moved onto a path another project uses; name not refreshed");

    // Resolved for a project deleted meanwhile: the access started for it is stopped.
    const auto again = resolver.resolveBookmark(bookmark, BookmarkResolutionOptions{});
    ASSERT_TRUE(again.isResolved());
    // Resolving has already started one access. Whoever applies the resolution takes over the duty
    // to stop it, also when the project is gone by then.
    EXPECT_EQ(access->count(again.folder()->url), 1);
    view().deleteObject(project);
    view().save();
    EXPECT_EQ(applyFolderResolution(*project, again, true, *access).kind, FolderResolutionResult::Kind::bookmarkInvalid);
    EXPECT_EQ(access->count(again.folder()->url), 0);

    using Kind = FolderResolutionResult::Kind;
    // An unmounted volume and a folder in the trash come out the same as a bad bookmark; just a
    // denied access keeps its own kind, so a caller can tell it apart.
    EXPECT_EQ(applyFolderResolution(*other, BookmarkResolution::volumeNotMounted(), true, *access).kind,
              Kind::bookmarkInvalid);
    EXPECT_EQ(applyFolderResolution(*other, BookmarkResolution::folderInTrash(), true, *access).kind,
              Kind::bookmarkInvalid);
    EXPECT_EQ(applyFolderResolution(*other, BookmarkResolution::accessDenied(), true, *access).kind, Kind::accessDenied);
}

TEST_F(ProjectServiceTest, ResolveFolderRenewsAStaleBookmarkAndFollowsTheFolder) {
    const fs::path renders = folder.makeFolder("Renders");
    auto project = open(renders);
    // The stored path is now wrong while the bookmark still finds the folder, which makes the
    // bookmark stale and due for renewal.
    fs::rename(renders, folder.root() / "Final");
    auto future = resolveFolder(project, queue, BookmarkResolutionOptions{}, &service, access);
    ASSERT_TRUE(waitFor(future));
    ASSERT_EQ(future.result().kind, FolderResolutionResult::Kind::success);
    EXPECT_EQ(future.result().url, folder.root() / "Final");
    EXPECT_EQ(access->count(folder.root() / "Final"), 1) << "the caller owns the access";
    access->stop(future.result().url);
    // Read through a new context, so path, name and bookmark are shown to have been saved together
    // and not merely changed in memory.
    const auto stored = storedProject(project->id());
    EXPECT_EQ(stored->folderPath(), (folder.root() / "Final").string());
    EXPECT_EQ(stored->name(), "Final");
    EXPECT_EQ(ProjectBookmark::decode(QByteArray::fromStdString(stored->folderBookmark()))->path,
              (folder.root() / "Final").string());
}
