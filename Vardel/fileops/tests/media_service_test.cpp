/*
 * Runs MediaService against real files, a SQLite store on disk and a trash folder redirected into
 * a temporary directory. Tests add records through the view context, call the service, wait for
 * its futures, and then compare the file on disk, the record in memory and the row that a separate
 * context reads from the store. What the service tells others is watched through the folder
 * tracker, the recorded thumbnail removals, the list of requested rescans and the shared record of
 * expected changes. Failures are forced by SQLite triggers or by hooks run mid-operation.
 */
#include "Vardel/fileops/media_service.h"

#include "Vardel/placement/expected_file_changes.h"
#include "Vardel/fileops/folder_operation_tracker.h"
#include "Vardel/placement/freedesktop_trash.h"
#include "Vardel/scanning/thumbnail_hooks.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/media_metadata.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/support/app_logger.h"

#include "Vardel/fileops/tests/test_files.h"

#include <QCoreApplication>
#include <QPromise>
#include <QTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>

namespace vardel {
namespace {

namespace fs = std::filesystem;
using Kind = FileFailureReason::Kind;

using testing::await;
using testing::readFile;
using testing::writeFile;

// Stands in for the thumbnail store and notes which ids the service asks to drop, in order.
// Removals can arrive after an operation's future has finished, so readers take the mutex as the
// writer does.
class RecordingThumbnails : public ThumbnailHooks {
public:
    void removeThumbnail(const QUuid& id) override {
        std::lock_guard lock(mutex);
        removed.push_back(id);
    }
    bool rekeyThumbnail(const QUuid&, const std::string&, const std::string&) override { return false; }
    std::mutex mutex;
    std::vector<QUuid> removed;
};

class MediaServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = fs::path(dir.path().toStdString());
        root = base / "Project";
        fs::create_directories(root);
        // qgetenv gives an empty array for an unset variable as for an empty one, so the flag is
        // what lets TearDown tell them apart and unset the variable rather than set it to empty.
        hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        savedDataHome = qgetenv("XDG_DATA_HOME");
        // The home trash is found through this variable; set before any trashing, it puts trashed
        // files in base/data/Trash instead of the user's own trash.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((base / "data").string()));
        store = LibraryStore::openFile(base / "Vardel.sqlite");
        project = makeProject("Renders", root);
        // The callback is how the service asks for a rescan of a project. Here it only notes the
        // id, so no scan runs and a test can count the requests.
        service = std::make_unique<MediaService>(
            store, tracker, [this](const QUuid& id) { reconciliations.push_back(id); }, &thumbnails);
    }
    void TearDown() override {
        // The order matters: the service goes first so that it starts nothing new, then the
        // project record is let go, then queued events are delivered while the store still exists,
        // and only then is the store released.
        service.reset();
        project.reset();
        QCoreApplication::processEvents();
        store.reset();
        if (hadDataHome) qputenv("XDG_DATA_HOME", savedDataHome);
        else qunsetenv("XDG_DATA_HOME");
    }

    ObjectContext& context() { return store->viewContext(); }

    std::shared_ptr<ProjectEntity> makeProject(const std::string& name, const fs::path& folder) {
        auto p = context().insert<ProjectEntity>();
        p->setName(name);
        p->setFolderPath(folder.string());
        context().save();
        return p;
    }

    // Files are written below the main project's root even when owner is another project. Each
    // gets the text "bytes of" plus its first path, which later shows which file ended up under a
    // name. With withFile false there is a record and no file.
    std::shared_ptr<MediaEntity> addMedia(const std::string& relativePath, bool withFile = true,
                                          std::shared_ptr<ProjectEntity> owner = nullptr) {
        if (withFile) writeFile(root / relativePath, "bytes of " + relativePath);
        // These values stand for what was read from the file; the edit tests rely on them, as
        // setting the seed back to 42 clears its edited mark.
        MediaMetadata metadata;
        metadata.relativePath = relativePath;
        metadata.prompt = "a cat";
        metadata.seed = "42";
        metadata.steps = 20;
        metadata.guidanceScale = 7.5;
        auto media = context().insert<MediaEntity>();
        media->apply(metadata);
        media->setProject(owner ? owner : project);
        media->updateSearchableText();
        context().save();
        return media;
    }

    // The stored relative path of a record, read through a context of its own.
    std::optional<std::string> storedPath(const QUuid& id) {
        // Asking a new context matters: the view context would answer with its own object, unsaved
        // changes included, and a save that did not happen would go unnoticed. No value means that
        // the record is gone from the store.
        auto fresh = store->newBackgroundContext();
        auto object = fresh->objectWithId(MediaEntity::entityName, id);
        if (!object) return std::nullopt;
        return std::static_pointer_cast<MediaEntity>(object)->relativePath();
    }

    // Refuses later changes of the given kind to rows of the media table. The trigger is part of
    // the database file, so it works for other connections than the one that made it, and nothing
    // removes it before the test ends.
    void failSaves(const char* event) {
        auto connection = store->openConnection();
        connection->execute(std::string("CREATE TRIGGER injected_failure BEFORE ") + event +
                            " ON media BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    }

    QTemporaryDir dir;
    fs::path base, root;
    bool hadDataHome = false;
    QByteArray savedDataHome;
    std::shared_ptr<LibraryStore> store;
    std::shared_ptr<ProjectEntity> project;
    FolderOperationTracker tracker;
    RecordingThumbnails thumbnails;
    std::vector<QUuid> reconciliations;
    std::unique_ptr<MediaService> service;
};

TEST_F(MediaServiceTest, FetchesCountAndStayInTheirProject) {
    auto a = addMedia("a.png");
    auto other = makeProject("Other", base / "Other");
    auto b = addMedia("a.png", false, other);

    EXPECT_TRUE(service->fetchMedia(std::vector<QUuid>{}).empty());
    EXPECT_EQ(service->recordFetchCount(), 0);
    EXPECT_TRUE(service->fetchMedia(std::vector<QUuid>{QUuid::createUuid()}).empty());
    EXPECT_EQ(service->recordFetchCount(), 1);
    // Three ids name two records, and a repeated id gives its record once. Looking up by id also
    // crosses projects, unlike the lookup by path below, where both projects have an a.png and
    // only the asked one answers.
    EXPECT_EQ(service->fetchMedia(std::vector<QUuid>{a->id(), a->id(), b->id()}).size(), 2u);

    const auto byPath = service->fetchMedia(std::vector<std::string>{"a.png", "missing.png"}, *project);
    ASSERT_EQ(byPath.size(), 1u);
    EXPECT_EQ(byPath[0]->id(), a->id());
    EXPECT_EQ(service->recordFetchCount(), 2);
}

TEST_F(MediaServiceTest, RenameRules) {
    // expected holds either the new file name or the kind of refusal. expectedPath is where both
    // the record and the file must be afterwards, which for a refusal is the old place.
    struct Case {
        std::string path;
        std::string name;
        // Set, it lets through a leading dot and a colon, which are refused otherwise, as c5 to c8
        // show.
        bool restoring;
        std::variant<std::string, Kind> expected;
        std::string expectedPath;
    };
    // A file without a record, so the refusal for a/mine.png has to come from the disk and not
    // from the store.
    writeFile(root / "a/taken.png", "someone else");
    // The new name is a stem and the old extension is put behind it: photo.png with sunset gives
    // sunset.png, notes stays without an extension, and sunset.png typed in full gives
    // sunset.png.png. Files of earlier cases stay in place, so the successful paths must differ
    // from one another.
    const std::vector<Case> cases = {
        {"a/b/photo.png", "sunset", false, std::string("sunset.png"), "a/b/sunset.png"},
        {"photo.png", "sunset", false, std::string("sunset.png"), "sunset.png"},
        {"notes", "sketch", false, std::string("sketch"), "sketch"},
        {"p.png", "sunset.png", false, std::string("sunset.png.png"), "sunset.png.png"},
        {"c1.png", "", false, Kind::outsideProject, "c1.png"},
        {"c2.png", ".", false, Kind::outsideProject, "c2.png"},
        {"c3.png", "..", false, Kind::outsideProject, "c3.png"},
        {"c4.png", "x/y", false, Kind::outsideProject, "c4.png"},
        {"c5.png", ".hidden", false, Kind::hiddenName, "c5.png"},
        {"c6.png", "a:b", false, Kind::colonInName, "c6.png"},
        {"c7.png", ".earlier", true, std::string(".earlier.png"), ".earlier.png"},
        {"c8.png", "was:here", true, std::string("was:here.png"), "was:here.png"},
        {"a/mine.png", "taken", false, Kind::alreadyExists, "a/mine.png"},
    };
    for (const auto& c : cases) {
        auto media = addMedia(c.path);
        const auto result = service->renameFile(*media, c.name, root, c.restoring);
        SCOPED_TRACE(c.path + " -> " + c.name);
        if (const auto* name = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<FileFailureReason>(result).message();
            EXPECT_EQ(std::get<std::string>(result), *name);
        } else {
            ASSERT_TRUE(std::holds_alternative<FileFailureReason>(result));
            EXPECT_EQ(std::get<FileFailureReason>(result).kind(), std::get<Kind>(c.expected));
        }
        EXPECT_EQ(storedPath(media->id()), c.expectedPath);
        EXPECT_EQ(readFile(root / c.expectedPath), "bytes of " + c.path);
        if (!std::holds_alternative<std::string>(c.expected)) {
            EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(root / c.path, project->id()), 0);
        }
    }
    EXPECT_EQ(readFile(root / "a/taken.png"), "someone else");
}

TEST_F(MediaServiceTest, RenameRespectsFolderOperationsAndLinksOutOfTheProject) {
    auto media = addMedia("a/b/photo.png");
    // The operation holds the folder a, which covers a/b/photo.png two levels down, so the rename
    // is refused.
    const FolderOperationTracker::Operation moving{QUuid::createUuid(), project->id(),
                                                   FolderOperationTracker::Kind::moving, {"a"}};
    tracker.begin(moving);
    auto result = service->renameFile(*media, "x", root, false);
    ASSERT_TRUE(std::holds_alternative<FileFailureReason>(result));
    EXPECT_EQ(std::get<FileFailureReason>(result).kind(), Kind::folderBusy);
    tracker.end(moving);

    // Holding a/b/c does not cover a file that lies directly in a/b, so this rename goes ahead and
    // the record is a/b/x.png from here on.
    const FolderOperationTracker::Operation below{QUuid::createUuid(), project->id(),
                                                  FolderOperationTracker::Kind::renaming, {"a/b/c"}};
    tracker.begin(below);
    EXPECT_TRUE(std::holds_alternative<std::string>(service->renameFile(*media, "x", root, false)));
    tracker.end(below);

    // A record whose folder became a link to somewhere outside is refused.
    fs::create_directories(base / "outside");
    writeFile(base / "outside/photo.png", "outside");
    fs::create_directory_symlink(base / "outside", root / "linked");
    // Only a record is added, since linked/photo.png already reaches the outside file through the
    // link. The refusal depends on resolving the folder, as the path text itself stays within the
    // project.
    auto linked = addMedia("linked/photo.png", false);
    result = service->renameFile(*linked, "moved", root, false);
    ASSERT_TRUE(std::holds_alternative<FileFailureReason>(result));
    EXPECT_EQ(std::get<FileFailureReason>(result).kind(), Kind::outsideProject);
    EXPECT_TRUE(fs::exists(base / "outside/photo.png"));
}

// Covers the way back of a rename: when the save is refused the file must be under its old name
// and the object in memory must have its old path. As disk and store agree again, no rescan is
// asked for.
TEST_F(MediaServiceTest, RenameSaveFailureMovesTheFileBack) {
    auto media = addMedia("a/photo.png");
    failSaves("UPDATE");
    const auto result = service->renameFile(*media, "sunset", root, false);
    ASSERT_TRUE(std::holds_alternative<FileFailureReason>(result));
    EXPECT_EQ(std::get<FileFailureReason>(result).kind(), Kind::saveFailed);
    EXPECT_EQ(readFile(root / "a/photo.png"), "bytes of a/photo.png");
    EXPECT_FALSE(fs::exists(root / "a/sunset.png"));
    EXPECT_EQ(media->relativePath(), "a/photo.png");
    EXPECT_TRUE(reconciliations.empty());
}

TEST_F(MediaServiceTest, MoveCollisionsTakeNumberedNamesInListOrder) {
    auto x = addMedia("x/photo.png");
    auto y = addMedia("y/photo.png");
    auto z = addMedia("z/photo.png");
    auto other = makeProject("Other", base / "Other");
    auto foreign = addMedia("w/foreign.png", true, other);

    // The file of z already has photo.png, so y, first in the list, gets photo 2.png and x photo
    // 3.png. The foreign record and z, which is already in the folder, are passed over without a
    // failure, hence two moves out of four ids.
    const auto result = await(service->moveMedia({y->id(), foreign->id(), x->id(), z->id()}, std::string("z"), project, root));
    EXPECT_EQ(result.movedCount, 2);
    EXPECT_TRUE(result.failures.empty());
    ASSERT_EQ(result.destinations.size(), 2u);
    EXPECT_EQ(result.destinations[0], (FileDestination{FileDestination::Media{y->id()}, "z/photo 2.png"}));
    EXPECT_EQ(result.destinations[1], (FileDestination{FileDestination::Media{x->id()}, "z/photo 3.png"}));
    EXPECT_EQ(readFile(root / "z/photo 2.png"), "bytes of y/photo.png");
    EXPECT_EQ(readFile(root / "z/photo 3.png"), "bytes of x/photo.png");
    EXPECT_EQ(readFile(root / "z/photo.png"), "bytes of z/photo.png");
    EXPECT_EQ(storedPath(x->id()), "z/photo 3.png");
    EXPECT_EQ(storedPath(foreign->id()), "w/foreign.png");
    EXPECT_TRUE(tracker.operations().empty());

    // No folder means the project root. The move keeps the present name, photo 3.png, although
    // photo.png would be free there.
    const auto toRoot = await(service->moveMedia({x->id()}, std::nullopt, project, root));
    ASSERT_EQ(toRoot.destinations.size(), 1u);
    EXPECT_EQ(toRoot.destinations[0].relativePath, "photo 3.png");
    EXPECT_TRUE(fs::exists(root / "photo 3.png"));
}

TEST_F(MediaServiceTest, MoveRefusalsAndHeldFolders) {
    auto a = addMedia("a/one.png");
    auto b = addMedia("b/two.png");
    fs::create_directories(base / "outside");
    fs::create_directory_symlink(base / "outside", root / "escape");

    // Already there: nothing happens.
    auto same = await(service->moveMedia({a->id()}, std::string("a"), project, root));
    EXPECT_EQ(same.movedCount, 0);
    EXPECT_TRUE(same.failures.empty());

    // Three ways out: by a .. component, through a link, and below a link where the folder does
    // not exist yet, so that the part which exists has to be resolved. Each refusal is reported
    // for both records, and the empty outside folder shows that deeper was not created first.
    for (const std::string destination : {"../outside", "escape", "escape/deeper"}) {
        const auto refused = await(service->moveMedia({a->id(), b->id()}, destination, project, root));
        ASSERT_EQ(refused.failures.size(), 2u) << destination;
        EXPECT_EQ(refused.failures[0].reason.kind(), Kind::outsideProject) << destination;
    }
    EXPECT_TRUE(fs::is_empty(base / "outside"));

    const FolderOperationTracker::Operation renaming{QUuid::createUuid(), project->id(),
                                                     FolderOperationTracker::Kind::renaming, {"b"}};
    tracker.begin(renaming);
    // While the move runs its own folders are held, so folder operations stay away from them.
    std::vector<FolderOperationTracker::Operation> seen;
    // Two operations at once are the test's own on b and the one of the move. The list drops back
    // to one when the move ends, so seen gets a single entry, and its paths a and c show that the
    // refused folder b was not held by the move.
    QObject::connect(&tracker, &FolderOperationTracker::operationsChanged, &tracker,
                     [&] { if (tracker.operations().size() == 2) seen.push_back(tracker.operations().back()); });
    const auto partial = await(service->moveMedia({b->id(), a->id()}, std::string("c"), project, root));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, FolderOperationTracker::Kind::moving);
    EXPECT_EQ(seen[0].paths, (std::vector<std::string>{"a", "c"}));
    tracker.end(renaming);
    ASSERT_EQ(partial.failures.size(), 1u);
    EXPECT_EQ(partial.failures[0], (FileOperationFailure{"two.png", FileFailureReason(Kind::folderBusy)}));
    EXPECT_EQ(partial.movedCount, 1);
    EXPECT_TRUE(fs::exists(root / "b/two.png"));
    EXPECT_TRUE(tracker.operations().empty());
}

TEST_F(MediaServiceTest, MoveSaveFailureMovesFilesBack) {
    auto a = addMedia("a/one.png");
    auto b = addMedia("b/two.png");
    auto c = addMedia("three.png");
    failSaves("UPDATE");
    // All three records are saved together, so one refused save fails the three of them, and each
    // is reported under its own file name in list order. The files go back, but the folder dest,
    // made for the move, stays behind empty.
    const auto result = await(service->moveMedia({a->id(), b->id(), c->id()}, std::string("dest"), project, root));
    EXPECT_EQ(result.movedCount, 0);
    ASSERT_EQ(result.failures.size(), 3u);
    EXPECT_EQ(result.failures[0], (FileOperationFailure{"one.png", FileFailureReason(Kind::saveFailed)}));
    EXPECT_EQ(result.failures[2].fileName, "three.png");
    EXPECT_TRUE(result.destinations.empty());
    EXPECT_EQ(readFile(root / "a/one.png"), "bytes of a/one.png");
    EXPECT_EQ(readFile(root / "three.png"), "bytes of three.png");
    EXPECT_TRUE(fs::is_empty(root / "dest"));
    EXPECT_EQ(a->relativePath(), "a/one.png");
    EXPECT_TRUE(reconciliations.empty());
    EXPECT_TRUE(tracker.operations().empty());
}

TEST_F(MediaServiceTest, FailedMoveBackReconcilesOnce) {
    std::vector<AppliedMove> moves;
    for (const std::string name : {"1.png", "2.png", "3.png"}) {
        auto media = addMedia("new/" + name);
        // Builds by hand the state after a move: record and file are both under new, and the entry
        // names old as the place to return to, with the full source path before the full target
        // path.
        moves.push_back({media, "old/" + name, {media->id(), "new/" + name, name, root / "old" / name, root / "new" / name}});
    }
    fs::create_directories(root / "old");
    // With its old name taken, 2.png cannot go back, so its file and record both stay under new
    // while the moves before and after it are still undone. Because one file is not where it was,
    // the project is rescanned, once.
    writeFile(root / "old/2.png", "arrived meanwhile");
    await(service->rollBackMoves(moves, project->id()));
    EXPECT_EQ(moves[0].image->relativePath(), "old/1.png");
    EXPECT_EQ(moves[1].image->relativePath(), "new/2.png");
    EXPECT_EQ(moves[2].image->relativePath(), "old/3.png");
    EXPECT_EQ(readFile(root / "old/2.png"), "arrived meanwhile");
    EXPECT_EQ(readFile(root / "new/2.png"), "bytes of new/2.png");
    EXPECT_EQ(reconciliations, std::vector<QUuid>{project->id()});

    reconciliations.clear();
    await(service->rollBackMoves({}, project->id()));
    EXPECT_TRUE(reconciliations.empty());
}

TEST_F(MediaServiceTest, TrashMovesFilesToTheTrashAndDeletesRecords) {
    auto a = addMedia("a/one.png");
    auto b = addMedia("b/two.png");
    auto root1 = addMedia("top.png");
    auto denied = addMedia("denied.png");
    // This record has no file, and the next one points above the project. The first is neither
    // trashed nor failed, its record stays and a rescan is asked for; the second is refused and
    // its file, which does exist, is left alone.
    auto gone = addMedia("gone.png", false);
    auto escaping = addMedia("../escape.png", false);
    writeFile(base / "escape.png", "outside");
    // The default is copied before it is replaced, so the new hook can refuse denied.png and hand
    // the other items on to the real trash.
    auto defaultTrash = service->folderOperationHooks().trashItem;
    service->folderOperationHooks().trashItem = [defaultTrash](const fs::path& item) {
        if (item.filename() == "denied.png") return std::make_error_code(std::errc::permission_denied);
        return defaultTrash(item);
    };
    const FolderOperationTracker::Operation busy{QUuid::createUuid(), project->id(),
                                                 FolderOperationTracker::Kind::renaming, {"b"}};
    tracker.begin(busy);
    const auto result = await(service->trashMedia({a, b, root1, denied, gone, escaping}, project, root));
    tracker.end(busy);

    EXPECT_EQ(result.deletedCount, 2);
    const std::vector<FileOperationFailure> expected = {
        {"two.png", FileFailureReason(Kind::folderBusy)},
        {"denied.png", FileFailureReason(Kind::permissionDenied)},
        {"escape.png", FileFailureReason(Kind::outsideProject)},
    };
    EXPECT_EQ(result.failures, expected);
    const fs::path trash = base / "data/Trash";
    EXPECT_EQ(readFile(trash / "files/one.png"), "bytes of a/one.png");
    EXPECT_NE(readFile(trash / "info/one.png.trashinfo").find("Path="), std::string::npos);
    EXPECT_TRUE(fs::exists(trash / "files/top.png"));
    EXPECT_FALSE(storedPath(a->id()));
    EXPECT_FALSE(storedPath(root1->id()));
    EXPECT_TRUE(storedPath(b->id()));
    EXPECT_TRUE(storedPath(denied->id()));
    EXPECT_TRUE(storedPath(gone->id()));
    EXPECT_TRUE(fs::exists(root / "denied.png"));
    EXPECT_EQ(readFile(base / "escape.png"), "outside");
    {
        std::lock_guard lock(thumbnails.mutex);
        EXPECT_EQ(thumbnails.removed, (std::vector<QUuid>{a->id(), root1->id()}));
    }
    // The vanished file is left to a rescan.
    EXPECT_EQ(reconciliations, std::vector<QUuid>{project->id()});
}

TEST_F(MediaServiceTest, TrashWithoutFolderOrTrashFailsAndKeepsRecords) {
    auto a = addMedia("one.png");
    auto withoutFolder = await(service->trashMedia({a}, project, std::nullopt));
    EXPECT_EQ(withoutFolder.deletedCount, 0);
    ASSERT_EQ(withoutFolder.failures.size(), 1u);
    EXPECT_TRUE(storedPath(a->id()));
    EXPECT_TRUE(fs::exists(root / "one.png"));

    // No usable trash: the file stays and so does its record.
    fs::create_directories(base / "data/Trash");
    // A plain file where the trash needs its files folder makes the trash unusable. The file must
    // then stay in the project; deleting it outright would lose it for good.
    writeFile(base / "data/Trash/files", "not a folder");
    auto noTrash = await(service->trashMedia({a}, project, root));
    EXPECT_EQ(noTrash.deletedCount, 0);
    ASSERT_EQ(noTrash.failures.size(), 1u);
    EXPECT_EQ(noTrash.failures[0].fileName, "one.png");
    EXPECT_TRUE(fs::exists(root / "one.png"));
    EXPECT_TRUE(storedPath(a->id()));
    EXPECT_TRUE(thumbnails.removed.empty());
}

TEST_F(MediaServiceTest, TrashDeleteFailureReportsOneSaveFailureAndReconciles) {
    auto a = addMedia("1.png"), b = addMedia("2.png"), c = addMedia("3.png");
    failSaves("DELETE");
    // The three records are deleted in one save, so its failure gives a single entry with the
    // count in place of a file name, and a rescan is asked for to bring records and files back in
    // line.
    const auto result = await(service->trashMedia({a, b, c}, project, root));
    EXPECT_EQ(result.deletedCount, 0);
    EXPECT_EQ(result.failures, (std::vector<FileOperationFailure>{{"3 item(s)", FileFailureReason(Kind::saveFailed)}}));
    EXPECT_EQ(reconciliations, std::vector<QUuid>{project->id()});
    EXPECT_TRUE(storedPath(a->id()));
}

TEST_F(MediaServiceTest, SnapshotsRoundTripNarrowAndEdit) {
    auto media = addMedia("s.png");
    media->setColorLabel("red");
    media->setRating(3);
    context().save();
    const MediaService::MetadataSnapshot captured(*media);
    captured.apply(*media);
    EXPECT_FALSE(context().hasChanges());

    // Edit prompt and seed, then bring back only the prompt.
    MediaService::MetadataSnapshot edit;
    edit.prompt = "a dog";
    edit.seed = "7";
    edit.apply(*media);
    // Prompt has bit 0 and seed bit 4, so both edited gives 1 + 16 = 17. Narrowing the captured
    // snapshot to the prompt restores its text and its unedited state together and leaves 16 for
    // the seed.
    EXPECT_EQ(media->editedFields(), (1 << 0) | (1 << 4));
    captured.restoring({MetadataField::prompt}).apply(*media);
    EXPECT_EQ(media->prompt(), "a cat");
    EXPECT_EQ(media->seed(), "7");
    EXPECT_EQ(media->editedFields(), 1 << 4);

    // Editing back to the file value clears the bit; surrounding spaces count as unchanged.
    MediaService::MetadataSnapshot back;
    back.seed = "42";
    back.apply(*media);
    EXPECT_EQ(media->editedFields(), 0);
    // The text is set directly, with spaces around it. Applying "a cat" then counts as no change,
    // so the spaces stay and no bit is set.
    media->setPrompt(std::string("  a cat \n"));
    MediaService::MetadataSnapshot same;
    same.prompt = "a cat";
    same.apply(*media);
    EXPECT_EQ(media->prompt(), "  a cat \n");
    EXPECT_EQ(media->editedFields(), 0);

    MediaService::MetadataSnapshot label;
    // An empty label in a snapshot clears the label, whereas the unset rating is left as it was,
    // 3.
    label.colorLabel = "";
    label.apply(*media);
    EXPECT_FALSE(media->colorLabel());
    EXPECT_EQ(media->rating(), 3);

    // An old record without file values keeps its edited bit.
    media->setMetadataVersion(1);
    // The bits were 0 before these two calls. With metadata version 1 the seed ends up marked as
    // edited, 16, although both values match the file's 42 apart from a trailing space.
    back.apply(*media);
    MediaService::MetadataSnapshot seven;
    seven.seed = "42 ";
    seven.apply(*media);
    EXPECT_EQ(media->editedFields(), 1 << 4);
}

TEST_F(MediaServiceTest, ApplySnapshotsAndRevertToFileValues) {
    auto a = addMedia("a.png"), b = addMedia("b.png");
    MediaService::MetadataSnapshot edit;
    edit.prompt = "changed";
    // The random id belongs to no record and is passed over; the known one is applied and saved.
    QHash<QUuid, MediaService::MetadataSnapshot> snapshots{{a->id(), edit}, {QUuid::createUuid(), edit}};
    service->applySnapshots(snapshots);
    EXPECT_FALSE(context().hasChanges());
    EXPECT_EQ(a->prompt(), "changed");
    EXPECT_EQ(b->prompt(), "a cat");

    auto none = service->revertToFileValues({a, b}, {MetadataField::seed});
    EXPECT_TRUE(none.changed.empty());

    b->setHasUserEdits(true);
    // Marked as edited but with no bits: it is not known which fields were. Such a record is
    // treated as edited in all fields, so reverting prompt and seed takes bits 0 and 4 out of the
    // full mask and leaves the others set.
    b->setEditedFields(0);
    b->setSeed(std::string("9"));
    auto reverted = service->revertToFileValues({a, b}, {MetadataField::prompt, MetadataField::seed});
    ASSERT_EQ(reverted.changed.size(), 2u);
    EXPECT_TRUE(reverted.notRestored.empty());
    EXPECT_EQ(a->prompt(), "a cat");
    EXPECT_EQ(a->editedFields(), 0);
    EXPECT_EQ(b->seed(), "42");
    EXPECT_FALSE(b->hasUserEdits());
    EXPECT_EQ(b->editedFields(), metadata_field::allFieldsMask & ~((1 << 0) | (1 << 4)));
    EXPECT_FALSE(context().hasChanges());
}


TEST_F(MediaServiceTest, SelectionReadsCombineUnsavedAndStoredValues) {
    auto a = addMedia("a.png"), b = addMedia("b.png"), c = addMedia("c.png");
    b->setRating(3);
    c->setRating(3);
    a->setColorLabel(std::string("red"));
    b->setHasUserEdits(true);
    context().save();
    const std::set<QUuid> selection{a->id(), b->id(), c->id()};

    EXPECT_EQ(service->ratings({}).first.size(), 0u);
    EXPECT_FALSE(service->editedState({}).first);
    // The answer is a pair: the different values found and the ids they were read from. Ratings 0,
    // 3 and 3 give the set 0 and 3, and an unset label counts as a value of its own.
    EXPECT_EQ(service->ratings(selection), (std::pair<std::set<std::int16_t>, std::set<QUuid>>{{0, 3}, selection}));
    EXPECT_EQ(service->colorLabels(selection).first, (std::set<std::optional<std::string>>{std::nullopt, "red"}));
    EXPECT_TRUE(service->editedState(selection).first);

    // Unsaved: a new rating, reverted edits, and a record about to be deleted.
    a->setRating(5);
    b->setHasUserEdits(false);
    context().deleteObject(c);
    const std::set<QUuid> seen{a->id(), b->id()};
    // The new 5 of a comes from memory and the 3 now from b alone, because c is about to be
    // deleted and drops out of both values and ids. The old 0 of a in the store must not show up
    // as well.
    EXPECT_EQ(service->ratings(selection), (std::pair<std::set<std::int16_t>, std::set<QUuid>>{{3, 5}, seen}));
    EXPECT_EQ(service->editedState(selection), (std::pair<bool, std::set<QUuid>>{false, seen}));
    EXPECT_EQ(service->colorLabels(selection).second, seen);
    context().rollback();
}

TEST_F(MediaServiceTest, BatchEditSkipsForeignRecordsAndUndoRestoresEachValue) {
    auto other = makeProject("Other", base / "Other");
    std::vector<std::shared_ptr<MediaEntity>> records;
    std::vector<QUuid> ids;
    for (int i = 0; i < 5; ++i) {
        // The third record belongs to another project. Each record gets its own sampler, so that
        // an undo which mixed up records would show.
        records.push_back(addMedia("r" + std::to_string(i) + ".png", false, i == 2 ? other : nullptr));
        records.back()->setSampler("sampler " + std::to_string(i));
        ids.push_back(records.back()->id());
    }
    context().save();

    MediaService::MetadataSnapshot values;
    values.sampler = "euler";
    // The result maps each edited id to what it held before, limited to the fields that the edit
    // set, here the sampler; the third id is absent because its project differs. A refused save
    // gives no map at all, as the last call of this test shows.
    const auto undo = await(service->applyBatchMetadata(values, ids, project->id()));
    ASSERT_TRUE(undo);
    ASSERT_EQ(undo->size(), 4);
    EXPECT_FALSE(undo->contains(ids[2]));
    for (int i : {0, 1, 3, 4}) {
        const auto& snapshot = undo->value(ids[static_cast<std::size_t>(i)]);
        EXPECT_EQ(snapshot.presentFields(), MetadataFieldSet{MetadataField::sampler});
        EXPECT_EQ(snapshot.sampler, "sampler " + std::to_string(i));
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->sampler(), "euler");
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->editedFields(), 1 << 2);
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->prompt(), "a cat");
    }
    EXPECT_EQ(records[2]->sampler(), "sampler 2");

    const std::int64_t before = service->batchValueRowsRead();
    records[0]->setPrompt(std::string("unsaved"));
    // The first record's prompt is unsaved and must win over the stored one. The count rises by 3,
    // a row for each id, and the other project's record is read too, since this call takes no
    // project.
    const auto rows = service->batchFieldValuesNow({ids[0], ids[1], ids[2]});
    EXPECT_EQ(service->batchValueRowsRead(), before + 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].prompt, "unsaved");
    EXPECT_EQ(rows[0].sampler, "euler");
    context().rollback();

    EXPECT_TRUE(await(service->restoreBatchMetadata(*undo)));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->sampler(), "sampler " + std::to_string(i));
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->editedFields(), 0) << i;
    }
    EXPECT_TRUE(await(service->restoreBatchMetadata({})));

    failSaves("UPDATE");
    EXPECT_FALSE(await(service->applyBatchMetadata(values, ids, project->id())));
    EXPECT_EQ(records[0]->sampler(), "sampler 0");
}

TEST_F(MediaServiceTest, ARecordsRowAndSnapshotCarryEveryGenerationValueAsStored) {
    auto media = addMedia("all.png", false);
    media->setPrompt(std::string("a dog"));
    media->setNegativePrompt(std::string("blurry"));
    media->setSampler(std::string("euler"));
    media->setScheduler(std::string("karras"));
    media->setSeed(std::string("7"));
    media->setModel(std::string("flux"));
    media->setSteps(31);
    media->setGuidanceScale(4.5);
    media->setDenoise(0.25);
    media->setRating(4);
    media->setColorLabel(std::string("red"));
    media->setEditedFields(0b1011);
    media->setHasUserEdits(true);
    context().save();

    // The row of an unsaved record is read from memory, that of a stored one from the store.
    const MediaService::BatchFieldValues inMemory(*media);
    const auto stored = MediaService::fetchBatchFieldValues({media->id()}, context());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(inMemory == stored[0]);
    EXPECT_EQ(inMemory.prompt, "a dog");
    EXPECT_EQ(inMemory.negativePrompt, "blurry");
    EXPECT_EQ(inMemory.sampler, "euler");
    EXPECT_EQ(inMemory.scheduler, "karras");
    EXPECT_EQ(inMemory.seed, "7");
    EXPECT_EQ(inMemory.model, "flux");
    EXPECT_EQ(inMemory.steps, 31);
    EXPECT_EQ(inMemory.guidanceScale, 4.5);
    EXPECT_EQ(inMemory.denoise, 0.25);
    EXPECT_EQ(inMemory.rating, 4);
    EXPECT_EQ(inMemory.colorLabel, "red");
    EXPECT_EQ(inMemory.editedFields, 0b1011);
    EXPECT_TRUE(inMemory.hasUserEdits);

    // The snapshot takes the same nine values and edit state, and leaves rating and label out.
    const MediaService::MetadataSnapshot snapshot(*media);
    EXPECT_EQ(snapshot.prompt, inMemory.prompt);
    EXPECT_EQ(snapshot.negativePrompt, inMemory.negativePrompt);
    EXPECT_EQ(snapshot.sampler, inMemory.sampler);
    EXPECT_EQ(snapshot.scheduler, inMemory.scheduler);
    EXPECT_EQ(snapshot.seed, inMemory.seed);
    EXPECT_EQ(snapshot.model, inMemory.model);
    EXPECT_EQ(snapshot.steps, inMemory.steps);
    EXPECT_EQ(snapshot.guidanceScale, inMemory.guidanceScale);
    EXPECT_EQ(snapshot.denoise, inMemory.denoise);
    EXPECT_EQ(snapshot.editedFields, inMemory.editedFields);
    EXPECT_EQ(snapshot.hasUserEdits, true);
    // A value left unset is not touched by apply(), so undoing an edit of the generation values
    // cannot disturb a rating or label given in the meantime.
    EXPECT_FALSE(snapshot.rating);
    EXPECT_FALSE(snapshot.colorLabel);
    EXPECT_EQ(snapshot.presentFields(), metadata_field::allFields());
}


TEST_F(MediaServiceTest, DuplicateCopiesGoOnlyWhileAKeptCopyIsUnchanged) {
    // A record as the last scan saw its file.
    auto scanned = [&](const std::string& path, const std::optional<std::string>& hash) {
        auto media = addMedia(path);
        // Size and modification time are taken from the file just written, the time as seconds
        // times 1,000,000,000 plus nanoseconds. The cast comes before the multiplication, so the
        // product is formed in 64 bits whatever the width of time_t.
        struct stat st {};
        ::stat((root / path).c_str(), &st);
        media->setFileSize(st.st_size);
        media->setFileDateNanoseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
        // The hash is a made-up text that the file's content does not yield, and the service still
        // accepts it in the unchanged case, so its check rests on what was recorded and not on
        // hashing the file again.
        media->setFileHash(hash);
        context().save();
        return media;
    };
    // failure is the reason reported, trashed tells whether a.png went, and rescan whether the
    // project is to be scanned again. A vanished a.png is no failure: nothing is trashed and only
    // the rescan follows.
    struct Case {
        const char* name;
        // 0 none, 1 the kept copy grew, 2 the trashed copy vanished, 3 no hash, 4 both trashed,
        // 5 the kept copy lies behind a link out of the project
        int change;
        std::optional<Kind> failure;
        bool trashed;
        bool rescan;
    };
    const std::vector<Case> cases = {
        {"unchanged", 0, std::nullopt, true, false},
        {"kept copy changed", 1, Kind::changedSinceScan, false, true},
        {"own file gone", 2, std::nullopt, false, true},
        {"no hash", 3, Kind::changedSinceScan, false, true},
        {"both copies", 4, Kind::changedSinceScan, false, true},
        {"kept copy outside the project", 5, Kind::changedSinceScan, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hash and folder for each case keep copies left by earlier cases from serving as
        // the kept copy of this one.
        const std::string hash = "hash" + std::to_string(++n);
        const std::string dirName = "case" + std::to_string(n);
        auto a = scanned(dirName + "/a.png", c.change == 3 ? std::nullopt : std::optional<std::string>(hash));
        const std::string bPath = dirName + (c.change == 5 ? "/link/b.png" : "/b.png");
        // The link has to be there before b is added, as its file is then written through the link
        // and lands in base/elsewhere.
        if (c.change == 5) {
            fs::create_directories(base / "elsewhere");
            fs::create_directory_symlink(base / "elsewhere", root / dirName / "link");
        }
        auto b = scanned(bPath, hash);
        // These changes come after the records were made, so the records still describe the old
        // state, as after a scan that is out of date.
        if (c.change == 1) writeFile(root / dirName / "b.png", "grown since the scan");
        if (c.change == 2) fs::remove(root / dirName / "a.png");
        std::vector<QUuid> permitted;
        // Set again in each turn because it writes to this turn's own vector. It fires once the
        // check has passed, so a refused copy leaves the vector empty.
        service->folderOperationHooks().afterDuplicatePermitted = [&](const QUuid& id) { permitted.push_back(id); };
        reconciliations.clear();
        std::vector<QUuid> ids{a->id()};
        if (c.change == 4) ids.push_back(b->id());
        const auto result = await(service->trashDuplicates(ids, project, root));
        EXPECT_EQ(result.deletedCount, c.trashed ? 1 : 0);
        if (c.change == 4) {
            ASSERT_EQ(result.failures.size(), 2u);
            for (const auto& failure : result.failures) EXPECT_EQ(failure.reason.kind(), Kind::changedSinceScan);
        } else if (c.failure) {
            ASSERT_EQ(result.failures.size(), 1u);
            EXPECT_EQ(result.failures[0], (FileOperationFailure{"a.png", FileFailureReason(*c.failure)}));
        } else {
            EXPECT_TRUE(result.failures.empty());
        }
        EXPECT_EQ(permitted, c.trashed ? std::vector<QUuid>{a->id()} : std::vector<QUuid>{});
        EXPECT_EQ(fs::exists(root / dirName / "a.png"), !c.trashed && c.change != 2);
        EXPECT_TRUE(fs::exists(root / bPath));
        EXPECT_EQ(!reconciliations.empty(), c.rescan);
    }
}

TEST_F(MediaServiceTest, ImportCopiesUnderFreeNamesAndAnnouncesNothing) {
    const fs::path outside = base / "outside";
    writeFile(outside / "photo.png", "new photo");
    writeFile(outside / "other/photo.png", "second photo");
    writeFile(root / "in/photo.png", "old");
    writeFile(root / "in/photo 2.png", "old 2");

    // photo.png and photo 2.png are taken in the folder, so the first source becomes photo 3.png
    // and the second, of the same name, photo 4.png. The missing source is reported and does not
    // stop the one after it.
    const auto result = await(service->importFiles({outside / "photo.png", outside / "missing.png", outside / "other/photo.png"},
                                                   std::string("in"), project, root));
    EXPECT_EQ(result.movedCount, 2);
    ASSERT_EQ(result.destinations.size(), 2u);
    // An import has no record yet, so the destination is tied to the source path instead of an id.
    EXPECT_EQ(result.destinations[0], (FileDestination{FileDestination::File{outside / "photo.png"}, "in/photo 3.png"}));
    EXPECT_EQ(result.destinations[1].relativePath, "in/photo 4.png");
    EXPECT_EQ(result.failures, (std::vector<FileOperationFailure>{{"missing.png", FileFailureReason(Kind::fileNotFound)}}));
    EXPECT_EQ(readFile(root / "in/photo 3.png"), "new photo");
    EXPECT_EQ(readFile(root / "in/photo.png"), "old");
    EXPECT_EQ(readFile(outside / "photo.png"), "new photo");
    // The copies are left to the folder watcher, which starts the scan that adds them.
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(root / "in/photo 3.png", project->id()), 0);

    auto moved = addMedia("x/moved.png");
    await(service->moveMedia({moved->id()}, std::string("in"), project, root));
    // A move, by contrast, does announce its new place, since the service has updated the record
    // itself and no scan is needed to add it.
    EXPECT_GT(ExpectedFileChanges::shared().pendingCount(root / "in/moved.png", project->id()), 0);

    for (const std::string destination : {"../up", "Library.app/in"}) {
        const auto refused = await(service->importFiles({outside / "photo.png"}, destination, project, root));
        ASSERT_EQ(refused.failures.size(), 1u);
        EXPECT_EQ(refused.failures[0].reason.kind(),
                  destination == "../up" ? Kind::outsideProject : Kind::packageName);
    }
    EXPECT_FALSE(fs::exists(base / "up"));
    const FolderOperationTracker::Operation busy{QUuid::createUuid(), project->id(),
                                                 FolderOperationTracker::Kind::trashing, {"in"}};
    tracker.begin(busy);
    const auto held = await(service->importFiles({outside / "photo.png"}, std::string("in"), project, root));
    tracker.end(busy);
    EXPECT_EQ(held.failures, (std::vector<FileOperationFailure>{{"photo.png", FileFailureReason(Kind::folderBusy)}}));
}


TEST_F(MediaServiceTest, CreateFolderTakesFreeNames) {
    // The answer is the path from the project root, parent included. A taken name gets a number
    // instead of being refused, unlike in a folder rename.
    EXPECT_EQ(std::get<std::string>(service->createFolder("untitled folder", std::nullopt, root)), "untitled folder");
    EXPECT_EQ(std::get<std::string>(service->createFolder("untitled folder", std::nullopt, root)), "untitled folder 2");
    EXPECT_EQ(std::get<std::string>(service->createFolder("sub", std::string("untitled folder"), root)),
              "untitled folder/sub");
    EXPECT_TRUE(fs::is_directory(root / "untitled folder 2"));
    EXPECT_EQ(std::get<FileFailureReason>(service->createFolder("x", std::string("Tool.app"), root)).kind(),
              Kind::packageName);
    EXPECT_EQ(std::get<FileFailureReason>(service->createFolder("..", std::nullopt, root)).kind(), Kind::outsideProject);
    EXPECT_EQ(std::get<FileFailureReason>(service->createFolder("x", std::string("../up"), root)).kind(),
              Kind::outsideProject);
}

TEST_F(MediaServiceTest, FolderRenameRewritesManyRecordsInTheBackground) {
    auto x = addMedia("a/b/x.png");
    auto y = addMedia("a/b/d/y.png");
    // Two traps for a rewrite by prefix: a/bc starts with the letters a/b but is another folder,
    // and the foreign record has the same path as x in another project. Neither may change.
    auto z = addMedia("a/bc/z.png");
    auto other = makeProject("Other", base / "Other");
    auto foreign = addMedia("a/b/x.png", false, other);
    std::vector<std::shared_ptr<MediaEntity>> many;
    for (int i = 0; i < 2000; ++i) {
        auto media = context().insert<MediaEntity>();
        MediaMetadata metadata;
        metadata.relativePath = "a/b/many/" + std::to_string(i) + ".png";
        media->apply(metadata);
        media->setProject(project);
        many.push_back(media);
    }
    context().save();

    bool offGuiThread = false;
    // The hook is called for the background save, so comparing threads there shows that the 2000
    // rows are not written on the GUI thread. The flag is read only after the future has finished.
    service->folderOperationHooks().beforeBackgroundSave = [&](ObjectContext&) {
        offGuiThread = QThread::currentThread() != QCoreApplication::instance()->thread();
    };
    const auto result = await(service->renameFolder("a/b", "c", project, root));
    // No value means success; the message is formed only if the check fails, so the empty result
    // is not dereferenced.
    EXPECT_FALSE(result) << result->message();
    EXPECT_TRUE(offGuiThread);
    EXPECT_EQ(x->relativePath(), "a/c/x.png");
    EXPECT_EQ(y->relativePath(), "a/c/d/y.png");
    EXPECT_EQ(many[1234]->relativePath(), "a/c/many/1234.png");
    EXPECT_EQ(z->relativePath(), "a/bc/z.png");
    EXPECT_EQ(storedPath(foreign->id()), "a/b/x.png");
    EXPECT_EQ(storedPath(many[1999]->id()), "a/c/many/1999.png");
    // The objects in the view context take over the paths saved in the background without counting
    // as edited; else the next save would write the rows again.
    EXPECT_FALSE(context().hasChanges());
    EXPECT_EQ(readFile(root / "a/c/d/y.png"), "bytes of a/b/d/y.png");
    EXPECT_FALSE(fs::exists(root / "a/b"));
    EXPECT_TRUE(tracker.operations().empty());

    writeFile(root / "a/taken/keep.png", "keep");
    const auto taken = await(service->renameFolder("a/c", "taken", project, root));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->kind(), Kind::alreadyExists);
    EXPECT_EQ(x->relativePath(), "a/c/x.png");
    const auto hidden = await(service->renameFolder("a/c", ".c", project, root));
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->kind(), Kind::hiddenName);
}

TEST_F(MediaServiceTest, FolderMoveTakesFreeNameAndBackgroundSaveFailureMovesBack) {
    auto x = addMedia("a/b/x.png");
    // c already contains a b, so a move of a/b into c has to end at c/b 2.
    fs::create_directories(root / "c/b");

    auto same = await(service->moveFolder("a/b", std::string("a"), project, root));
    EXPECT_EQ(std::get<std::string>(same), "a/b");
    // Moving a folder into its own subfolder, like moving it where it already is, does nothing and
    // returns the present path, not a failure.
    auto inside = await(service->moveFolder("a", std::string("a/b"), project, root));
    EXPECT_EQ(std::get<std::string>(inside), "a");

    // The held path lies below c/b 2, the place the folder is going to have and which does not
    // exist yet. So the free name must be chosen first and the busy check made against it.
    const FolderOperationTracker::Operation busy{QUuid::createUuid(), project->id(),
                                                 FolderOperationTracker::Kind::trashing, {"c/b 2/deep"}};
    tracker.begin(busy);
    auto held = await(service->moveFolder("a/b", std::string("c"), project, root));
    EXPECT_EQ(std::get<FileFailureReason>(held).kind(), Kind::folderBusy);
    tracker.end(busy);
    EXPECT_TRUE(fs::exists(root / "a/b/x.png"));

    // The background save fails: the folder goes back and no record changes.
    service->folderOperationHooks().beforeBackgroundSave = [](ObjectContext& background) {
        // A TEMP trigger exists only for the connection that made it, so just the background save
        // is refused, and other connections to the store work as before.
        background.connection().execute(
            "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    };
    auto failed = await(service->moveFolder("a/b", std::string("c"), project, root));
    EXPECT_EQ(std::get<FileFailureReason>(failed).kind(), Kind::saveFailed);
    EXPECT_TRUE(fs::exists(root / "a/b/x.png"));
    EXPECT_FALSE(fs::exists(root / "c/b 2"));
    EXPECT_EQ(storedPath(x->id()), "a/b/x.png");
    EXPECT_TRUE(reconciliations.empty());
    service->folderOperationHooks().beforeBackgroundSave = nullptr;

    auto moved = await(service->moveFolder("a/b", std::string("c"), project, root));
    EXPECT_EQ(std::get<std::string>(moved), "c/b 2");
    EXPECT_EQ(x->relativePath(), "c/b 2/x.png");
    EXPECT_EQ(readFile(root / "c/b 2/x.png"), "bytes of a/b/x.png");
    EXPECT_TRUE(tracker.operations().empty());
}


TEST_F(MediaServiceTest, TrashFolderLandsInTheTrashAndDeletesItsRecords) {
    std::vector<std::shared_ptr<MediaEntity>> inside;
    for (const std::string path : {"a/b/1.png", "a/b/2.png", "a/b/3.png", "a/b/sub/4.png", "a/b/sub/5.png"})
        inside.push_back(addMedia(path));
    auto sibling = addMedia("a/bc/z.png");

    // The folder is held for the whole operation.
    std::vector<FolderOperationTracker::Operation> held;
    // The list is copied only while it has entries, since the last signal comes when the hold has
    // been released and the list is empty.
    QObject::connect(&tracker, &FolderOperationTracker::operationsChanged, &tracker,
                     [&] { if (!tracker.operations().empty()) held = tracker.operations(); });
    auto future = service->trashFolder("a/b", project, root);
    const auto result = await(future);
    EXPECT_FALSE(result) << result->message();
    EXPECT_TRUE(tracker.operations().empty());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].kind, FolderOperationTracker::Kind::trashing);
    EXPECT_EQ(held[0].paths, std::vector<std::string>{"a/b"});

    const fs::path trash = base / "data/Trash";
    EXPECT_EQ(readFile(trash / "files/b/sub/5.png"), "bytes of a/b/sub/5.png");
    const std::string info = readFile(trash / "info/b.trashinfo");
    // The noted path is made of the resolved project folder, encoded, and the relative path; the
    // line break after it makes sure that nothing follows a/b. Resolving matters where the
    // temporary folder lies behind a link.
    EXPECT_NE(info.find("[Trash Info]\nPath=" + FreedesktopTrash::encodePath(fs::canonical(root).string()) + "/a/b\n"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "a/b"));
    for (const auto& media : inside) {
        EXPECT_FALSE(storedPath(media->id()));
        EXPECT_TRUE(media->isDeleted());
    }
    EXPECT_TRUE(storedPath(sibling->id()));
    // The thumbnails may be removed after the future has finished, so the test looks every 10 ms,
    // for at most 3000 rounds or about 30 seconds. The lock is released before each sleep, else
    // the removal could not get in.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(thumbnails.mutex);
            if (thumbnails.removed.size() >= 5) break;
        }
        QThread::msleep(10);
    }
    {
        std::lock_guard lock(thumbnails.mutex);
        EXPECT_EQ(thumbnails.removed.size(), 5u);
    }
    EXPECT_TRUE(reconciliations.empty());

    // A folder that is already gone counts as trashed and the project is rescanned.
    EXPECT_FALSE(await(service->trashFolder("a/b", project, root)));
    EXPECT_EQ(reconciliations, std::vector<QUuid>{project->id()});
    EXPECT_EQ(await(service->trashFolder("../up", project, root))->kind(), Kind::outsideProject);
}

// The record of a file as a scan saw it: the file's size and modification time.
std::shared_ptr<MediaEntity> recordAsScanned(std::shared_ptr<MediaEntity> media, const fs::path& file,
                                             const std::string& hash) {
    // The file is given separately from the record because a kept record in the test below can
    // have another path than the file it is measured from. The context is not saved here; callers
    // do it after setting up their records.
    struct stat st {};
    ::stat(file.c_str(), &st);
    media->setFileSize(st.st_size);
    media->setFileDateNanoseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    media->setFileHash(hash);
    return media;
}

TEST_F(MediaServiceTest, AResolvedDuplicateNeverTrashesTheOnlyFile) {
    // Each case: the record to trash at dir/a.png, and a record of the kept copy that is in truth
    // the same file on disk.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& dir)> keptCopy;  // makes it, returns its path
    };
    // Comparing path texts would find only the first case, and resolving links would also find the
    // second and fourth. The hard link is an equal name for the same data, so only the file's
    // identity on its device gives it away.
    const std::vector<Case> cases = {
        {"two records of one path", [](const std::string& dir) { return dir + "/a.png"; }},
        {"a link to the trashed file",
         [&](const std::string& dir) {
             fs::create_symlink(root / dir / "a.png", root / dir / "b.png");
             return dir + "/b.png";
         }},
        {"a hard link", [&](const std::string& dir) {
             fs::create_hard_link(root / dir / "a.png", root / dir / "b.png");
             return dir + "/b.png";
         }},
        {"reached through a folder link inside the project", [&](const std::string& dir) {
             fs::create_directory_symlink(root / dir, root / (dir + "-alias"));
             return dir + "-alias/a.png";
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "case" + std::to_string(++n), hash = "same" + std::to_string(n);
        auto a = addMedia(dir + "/a.png");
        recordAsScanned(a, root / dir / "a.png", hash);
        const std::string keptPath = c.keptCopy(dir);
        // Size, time and hash are those of a.png, so the kept copy looks unchanged and the refusal
        // can only come from both records meaning one file.
        auto kept = recordAsScanned(addMedia(keptPath, false), root / dir / "a.png", hash);
        context().save();
        const auto result = await(service->trashDuplicates({a->id()}, project, root));
        EXPECT_EQ(result.deletedCount, 0);
        EXPECT_EQ(result.failures, (std::vector<FileOperationFailure>{{"a.png", FileFailureReason(Kind::changedSinceScan)}}));
        EXPECT_EQ(readFile(root / dir / "a.png"), "bytes of " + dir + "/a.png");
        EXPECT_TRUE(storedPath(a->id()));
    }
}

TEST_F(MediaServiceTest, TwoResolutionsThatKeepEachOthersCopyTrashOnlyOne) {
    auto a = addMedia("x/a.png");
    auto b = addMedia("y/b.png");
    recordAsScanned(a, root / "x/a.png", "shared");
    recordAsScanned(b, root / "y/b.png", "shared");
    context().save();
    // The first resolution to pass its check waits there for the other to pass too, as it could
    // when both run at once; resolutions one after the other never do, and it goes on alone.
    std::mutex mutex;
    std::condition_variable passed;
    int permitted = 0;
    // The wait gives the mutex up, so a second resolution could come in and raise the count. If
    // check and trashing were not kept together as one step, each resolution could see the other's
    // copy still there and both files would go.
    service->folderOperationHooks().afterDuplicatePermitted = [&](const QUuid&) {
        std::unique_lock lock(mutex);
        ++permitted;
        passed.notify_all();
        passed.wait_for(lock, std::chrono::seconds(1), [&] { return permitted >= 2; });
    };
    auto keepB = service->trashDuplicates({a->id()}, project, root);
    auto keepA = service->trashDuplicates({b->id()}, project, root);
    const auto first = await(keepB);
    const auto second = await(keepA);
    EXPECT_EQ(first.deletedCount + second.deletedCount, 1);
    // The second resolution does not pass its check, because the copy it wants to keep is gone by
    // then.
    EXPECT_EQ(permitted, 1);
    EXPECT_NE(fs::exists(root / "x/a.png"), fs::exists(root / "y/b.png"));
}

TEST_F(MediaServiceTest, ARenameNeverReplacesAFilePlacedAtTheNewNameMeanwhile) {
    auto media = addMedia("a/photo.png");
    // The file appears just before the rename, after any earlier look at the name, so only a
    // rename that itself refuses to replace can notice it.
    service->folderOperationHooks().beforeFileRename = [&] { writeFile(root / "a/sunset.png", "placed meanwhile"); };
    const auto result = service->renameFile(*media, "sunset", root, false);
    ASSERT_TRUE(std::holds_alternative<FileFailureReason>(result));
    EXPECT_EQ(std::get<FileFailureReason>(result).kind(), Kind::alreadyExists);
    EXPECT_EQ(readFile(root / "a/sunset.png"), "placed meanwhile");
    EXPECT_EQ(readFile(root / "a/photo.png"), "bytes of a/photo.png");
    EXPECT_EQ(storedPath(media->id()), "a/photo.png");
    EXPECT_EQ(ExpectedFileChanges::shared().pendingCount(root / "a/sunset.png", project->id()), 0);

    // The item itself at the new name (a hard link stands in for a case-insensitive volume's other
    // spelling) is no obstacle.
    service->folderOperationHooks().beforeFileRename = nullptr;
    fs::create_hard_link(root / "a/photo.png", root / "a/same.png");
    const auto same = service->renameFile(*media, "same", root, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(same));
    EXPECT_EQ(storedPath(media->id()), "a/same.png");
}

}  // namespace
}  // namespace vardel

namespace vardel {
namespace {

class MediaServiceReadsTest : public MediaServiceTest {
protected:
    // The tag is not saved here, so that tests can attach it to records first and save both at
    // once.
    std::shared_ptr<TagEntity> makeTag(const std::string& name) {
        auto tag = context().insert<TagEntity>();
        tag->setName(name);
        return tag;
    }
};

TEST_F(MediaServiceReadsTest, SelectionTagsCombineUnsavedAndStoredRecordsByNameIgnoringCase) {
    auto a = addMedia("a.png", false), b = addMedia("b.png", false), c = addMedia("c.png", false);
    auto d = addMedia("d.png", false);
    auto blue = makeTag("Blue"), blueLower = makeTag("blue"), night = makeTag("night");
    a->addTagsObject(blue);
    b->addTagsObject(blue);
    c->addTagsObject(blueLower);
    c->addTagsObject(night);
    d->addTagsObject(night);
    context().save();
    const std::set<QUuid> selection{a->id(), b->id(), c->id(), d->id()};

    for (const bool async : {false, true}) {
        const auto answer = async ? await(service->selectionTags(selection)) : service->selectionTagsNow(selection);
        EXPECT_EQ(answer.total, 4) << async;
        // Blue on a and b and blue on c are counted together under the lower-case name, 3, and
        // night on c and d gives 2. The total counts records, not tags, so c with its two tags
        // counts once.
        EXPECT_EQ(answer.counts, (std::map<std::string, std::int64_t>{{"blue", 3}, {"night", 2}})) << async;
        ASSERT_EQ(answer.tags.size(), 2u) << async;
        EXPECT_EQ(answer.tags[1], night);
    }
    const auto empty = await(service->selectionTags({}));
    EXPECT_TRUE(empty.tags.empty());
    EXPECT_EQ(empty.total, 0);

    // Unsaved: a loses its tag, d is about to be deleted; both answers read a from memory and
    // leave d out.
    a->removeTagsObject(blue);
    context().deleteObject(d);
    for (const bool async : {false, true}) {
        const auto answer = async ? await(service->selectionTags(selection)) : service->selectionTagsNow(selection);
        // a still counts as a record without tags, so the total is 3 while blue falls to 2, from b
        // and c, and night to 1, from c.
        EXPECT_EQ(answer.total, 3) << async;
        EXPECT_EQ(answer.counts, (std::map<std::string, std::int64_t>{{"blue", 2}, {"night", 1}})) << async;
    }
    context().rollback();
}

TEST_F(MediaServiceReadsTest, AsyncReadsRepeatWhenUnsavedRecordsChangeAndAnswerEmptyWhenCancelled) {
    auto a = addMedia("a.png", false), b = addMedia("b.png", false);
    auto night = makeTag("night");
    a->addTagsObject(night);
    b->addTagsObject(night);
    a->setRating(4);
    context().save();
    const std::set<QUuid> selection{a->id(), b->id()};

    // The edit lands while the store half is in flight: the answer is that of the new split.
    auto tags = service->selectionTags(selection);
    // The future is not awaited yet, so the edit comes while it is under way. Answering from the
    // store as it was would give 2 for night.
    b->removeTagsObject(night);
    EXPECT_EQ(await(tags).counts, (std::map<std::string, std::int64_t>{{"night", 1}}));
    context().rollback();
    auto rows = service->batchFieldValues({a->id(), b->id()});
    a->setPrompt(std::string("unsaved"));
    const auto values = await(rows);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].prompt, "unsaved");
    EXPECT_EQ(values[1].prompt, "a cat");
    EXPECT_EQ(values[1].rating, 0);
    context().rollback();

    const std::int64_t before = service->batchValueRowsRead();
    EXPECT_TRUE(await(service->batchFieldValues({})).empty());
    EXPECT_EQ(service->batchValueRowsRead(), before);
    const auto stored = await(service->batchFieldValues({a->id(), b->id(), QUuid::createUuid()}));
    // Each asked id adds to the count, the unknown one too, although only two rows come back.
    EXPECT_EQ(service->batchValueRowsRead(), before + 3);
    ASSERT_EQ(stored.size(), 2u);
    std::set<std::int16_t> ratings{stored[0].rating, stored[1].rating};
    EXPECT_EQ(ratings, (std::set<std::int16_t>{0, 4}));

    auto cancelled = service->selectionTags(selection);
    // The future finishes through the event loop, so the loop has to be kept running. The test
    // only waits for that and reads no result.
    cancelled.cancel();
    while (!cancelled.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(cancelled.isCanceled());
    auto cancelledRows = service->batchFieldValues({a->id()});
    cancelledRows.cancel();
    while (!cancelledRows.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(cancelledRows.isCanceled());
}

TEST_F(MediaServiceReadsTest, AfterHeldHookRunsWhileTheFolderIsHeld) {
    auto x = addMedia("a/b/x.png");
    auto gate = std::make_shared<QPromise<void>>();
    int called = 0;
    // The operation waits for the returned future once it holds its folder, so the test decides
    // when it goes on. gate is captured by reference, which lets a new promise take its place for
    // the second operation.
    service->folderOperationHooks().afterHeld = [&] {
        ++called;
        gate->start();
        return gate->future();
    };
    auto renaming = service->renameFolder("a/b", "c", project, root);
    EXPECT_EQ(called, 1);
    // A few rounds of events give an operation that did not wait the chance to show it; the folder
    // must still be under its old name.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(renaming.isFinished());
    ASSERT_EQ(tracker.operations().size(), 1u);
    EXPECT_TRUE(fs::exists(root / "a/b/x.png"));
    const auto busy = service->renameFile(*x, "y", root, false);
    ASSERT_TRUE(std::holds_alternative<FileFailureReason>(busy));
    EXPECT_EQ(std::get<FileFailureReason>(busy).kind(), Kind::folderBusy);

    gate->finish();
    EXPECT_FALSE(await(renaming));
    EXPECT_EQ(x->relativePath(), "a/c/x.png");
    EXPECT_TRUE(tracker.operations().empty());

    // A hook whose future is cancelled does not leave the folder held.
    gate = std::make_shared<QPromise<void>>();
    auto trashing = service->trashFolder("a/c", project, root);
    // The hook has started the new promise during the call above. Cancelling its future counts
    // like finishing it: the folder still goes to the trash and the hold ends.
    gate->future().cancel();
    gate->finish();
    EXPECT_FALSE(await(trashing));
    EXPECT_EQ(called, 2);
    EXPECT_TRUE(tracker.operations().empty());
    EXPECT_FALSE(fs::exists(root / "a/c"));
}

TEST_F(MediaServiceReadsTest, QuitDrainWaitsForPendingWritesUpToItsLimit) {
    EXPECT_TRUE(await(service->drainPendingWrites(std::chrono::milliseconds(0))));

    const auto token = service->beginPendingWrite("Renders/a/b/secret.png");
    EXPECT_EQ(service->pendingWrites(), 1);
    // The write ends after about 30 ms, far within the limit of 60 seconds, so a true answer shows
    // that the drain ended with the write rather than by its limit.
    QTimer::singleShot(30, service.get(), [&] { service->endPendingWrite(token); });
    EXPECT_TRUE(await(service->drainPendingWrites(std::chrono::seconds(60))));
    EXPECT_EQ(service->pendingWrites(), 0);
    // Ending the same token again changes nothing; the count must not go below 0, as a later write
    // would then seem finished.
    service->endPendingWrite(token);
    EXPECT_EQ(service->pendingWrites(), 0);

    ScopedLogCapture capture;
    service->beginPendingWrite("Renders/a/b/secret.png");
    service->beginPendingWrite("Renders/c.png");
    // Nobody ends these two writes, so the limit of 30 ms runs out: the answer is false, both stay
    // counted, and a single log line covers the two.
    EXPECT_FALSE(await(service->drainPendingWrites(std::chrono::milliseconds(30))));
    EXPECT_EQ(service->pendingWrites(), 2);
    const auto lines = capture.lines("CoreData");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("2 metadata write(s) unfinished"), std::string::npos) << lines[0].message;
    // Paths may appear in the log only with debug logging on, so the search for part of the file
    // name applies only when it is off.
    if (!AppLogger::debugLogging()) {
        EXPECT_EQ(lines[0].message.find("secret"), std::string::npos) << lines[0].message;
    }
}

}  // namespace
}  // namespace vardel
