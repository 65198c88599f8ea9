/*
 * Runs object contexts against a store on file and one in memory, covering prefix rewrites, saved
 * change sets, record registration, conditional saves and keys forced into a save. Most tests
 * write through one context, save, edit through another and read back through a new one, so that
 * the result comes from the store and not from objects a context still holds. The view context
 * learns of other contexts' saves through the event loop, so tests that look at it for such
 * changes process events first. The UUID test needs no store and compares the blob encoding with
 * Qt's own.
 */
#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/store/engine/sqlite_database.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace vardel {
namespace {

using testing::StoreTest;

class ObjectContextRewriteTest : public StoreTest {
protected:
    // Uses a context made for this call, so neither objects held by the test nor their unsaved
    // changes can colour the answer. A record that is not found gives nullopt.
    std::optional<std::string> storedPath(const QUuid& id) {
        auto fresh = store->newBackgroundContext();
        auto object = fresh->objectWithId(MediaEntity::entityName, id);
        if (!object) return std::nullopt;
        return std::static_pointer_cast<MediaEntity>(object)->relativePath();
    }
};

TEST_P(ObjectContextRewriteTest, RewritesOnePrefixByteForByteInsideTheScope) {
    ObjectContext& main = store->viewContext();
    auto project = main.insert<ProjectEntity>();
    project->setName("One");
    auto other = main.insert<ProjectEntity>();
    other->setName("Two");
    std::map<std::string, std::shared_ptr<MediaEntity>> media;
    // Each path probes one edge of the prefix "a/b/": "a/b" lacks the slash, "A/b/" differs in
    // case, and "a/b0/" sorts just past the prefix range, because '0' is the byte after '/'. The
    // last two spell their first accented letter precomposed and decomposed.
    for (const std::string path : {"a/b/x.png", "a/b/d/y.png", "a/bc/z.png", "a/b", "A/b/up.png", "a/b0/n.png",
                                   "a/\xC3\xA9t\xC3\xA9/b.png", "a/e\xCC\x81t\xC3\xA9/c.png"})
        media[path] = newMedia(main, path, project);
    // Has the same path as a record of the first project, so the project predicate alone keeps it
    // from being rewritten.
    auto foreign = newMedia(main, "a/b/x.png", other);
    main.save();
    // Delivers what this save queued before the counter below is connected, so that it counts the
    // background save alone.
    QCoreApplication::processEvents();

    // Only the registered record a/b/x.png is held; the rest are read back from the store.
    int saved = 0;
    QObject::connect(&store->notifier(), &StoreNotifier::didSave, &store->notifier(), [&] { ++saved; });
    auto background = store->newBackgroundContext();
    background->rewritePrefix(MediaEntity::entityName, "relativePath", "a/b/", "a/c\xC3\xA9/",
                              Predicate::compare("project", CompareOp::equal, uuidBlob(project->id())));
    // A second rewrite in the same save sees the result of the first; the precomposed folder name
    // does not match its decomposed spelling.
    background->rewritePrefix(MediaEntity::entityName, "relativePath", "a/\xC3\xA9t\xC3\xA9/", "top/");
    // A queued rewrite counts as a change of its entity although this context has loaded no
    // record.
    EXPECT_TRUE(background->hasChanges());
    EXPECT_TRUE(background->hasChanges(MediaEntity::entityName));
    EXPECT_FALSE(background->hasChanges(ProjectEntity::entityName));
    background->save();
    EXPECT_FALSE(background->hasChanges());

    EXPECT_EQ(storedPath(media["a/b/x.png"]->id()), "a/c\xC3\xA9/x.png");
    EXPECT_EQ(storedPath(media["a/b/d/y.png"]->id()), "a/c\xC3\xA9/d/y.png");
    // The old prefix is 8 bytes but 6 characters long. Cutting 8 characters instead of 8 bytes
    // would give top/png.
    EXPECT_EQ(storedPath(media["a/\xC3\xA9t\xC3\xA9/b.png"]->id()), "top/b.png");
    for (const std::string untouched : {"a/bc/z.png", "a/b", "A/b/up.png", "a/b0/n.png", "a/e\xCC\x81t\xC3\xA9/c.png"})
        EXPECT_EQ(storedPath(media[untouched]->id()), untouched);
    EXPECT_EQ(storedPath(foreign->id()), "a/b/x.png");

    // The change set names each rewritten record once per rewrite, with the rewritten key.
    const auto& changes = background->lastSavedChanges().entities.at(std::string(MediaEntity::entityName));
    // Building a map folds repeated ids, so the 3 below counts distinct records: two under a/b/
    // and one under the accented folder.
    std::map<QUuid, std::vector<std::string>> updated(changes.updated.begin(), changes.updated.end());
    EXPECT_EQ(updated.size(), 3u);
    EXPECT_EQ(updated[media["a/b/x.png"]->id()], std::vector<std::string>{"relativePath"});
    EXPECT_TRUE(changes.inserted.empty());
    EXPECT_TRUE(changes.deleted.empty());

    // Published to the GUI thread: the view context's registered records take the new values.
    QCoreApplication::processEvents();
    // Two rewrites in one save are announced once.
    ASSERT_EQ(saved, 1);
    EXPECT_EQ(media["a/b/x.png"]->relativePath(), "a/c\xC3\xA9/x.png");
    EXPECT_EQ(media["a/bc/z.png"]->relativePath(), "a/bc/z.png");
    // The merged values arrive as saved ones; if they counted as edits, the next save of the view
    // context would write them again.
    EXPECT_FALSE(main.hasChanges());
}

// One refused row out of 20 must undo the whole rewrite yet leave it pending, so that a second
// save can finish it.
TEST_P(ObjectContextRewriteTest, RewriteGoesWithAFailedSaveAndRegisteredRecordsFollowIt) {
    ObjectContext& main = store->viewContext();
    auto project = main.insert<ProjectEntity>();
    project->setName("One");
    std::vector<std::shared_ptr<MediaEntity>> records;
    for (int i = 0; i < 20; ++i) records.push_back(newMedia(main, "old/" + std::to_string(i) + ".png", project));
    main.save();

    auto background = store->newBackgroundContext();
    // Registered in the context that does the rewrite, so its value in memory can be followed:
    // old/3.png after the failure, new/3.png after the retry.
    auto held = std::static_pointer_cast<MediaEntity>(background->objectWithId(MediaEntity::entityName, records[3]->id()));
    ASSERT_TRUE(held);
    background->rewritePrefix(MediaEntity::entityName, "relativePath", "old/", "new/");
    // A TEMP trigger belongs to this connection, so the contexts used for reading back are not
    // affected. It lets the other 19 rows pass and aborts the statement at new/7.png.
    background->connection().execute(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON media WHEN NEW.relativePath = 'new/7.png' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(background->save(), StoreError);
    // Nothing was written, and the context still holds the rewrite.
    EXPECT_EQ(storedPath(records[7]->id()), "old/7.png");
    // This row passes the trigger by itself, so its old path shows that the refusal of row 7 undid
    // the others too.
    EXPECT_EQ(storedPath(records[8]->id()), "old/8.png");
    EXPECT_EQ(held->relativePath(), "old/3.png");
    EXPECT_TRUE(background->hasChanges());

    // The rewrite is not requested again: what is saved here is the one still pending from the
    // failed save.
    background->connection().execute("DROP TRIGGER refuse");
    background->save();
    EXPECT_EQ(held->relativePath(), "new/3.png");
    EXPECT_FALSE(held->hasChanges());
    EXPECT_EQ(storedPath(records[19]->id()), "new/19.png");

    // A dropped rewrite writes nothing.
    background->rewritePrefix(MediaEntity::entityName, "relativePath", "new/", "gone/");
    background->rollback();
    EXPECT_FALSE(background->hasChanges());
    // This save would bring out a rewrite that rollback() had left queued.
    background->save();
    EXPECT_EQ(storedPath(records[0]->id()), "new/0.png");

    // Many registered records of the view context are refreshed in one merge.
    QCoreApplication::processEvents();
    for (const auto& media : records) EXPECT_EQ(media->relativePath().substr(0, 4), "new/");
    // fileSize holds a number, and a prefix rewrite of such a key is refused at the call, before
    // any save.
    EXPECT_THROW(background->rewritePrefix(MediaEntity::entityName, "fileSize", "1", "2"), StoreError);
}

// The owners of a change set: the project each inserted or updated record has after the save.
std::map<QUuid, QUuid> ownersOf(const ObjectContext& context) {
    // at() throws if the last save touched no media record, so call this after a save that did.
    const auto& changes = context.lastSavedChanges().entities.at(std::string(MediaEntity::entityName));
    return {changes.owners.begin(), changes.owners.end()};
}

TEST_P(ObjectContextRewriteTest, SavesNameTheProjectOfInsertedAndUpdatedRecords) {
    ObjectContext& main = store->viewContext();
    auto one = main.insert<ProjectEntity>();
    one->setName("One");
    auto two = main.insert<ProjectEntity>();
    two->setName("Two");
    auto a = newMedia(main, "x/a.png", one);
    auto b = newMedia(main, "x/b.png", two);
    auto loose = newMedia(main, "x/l.png");
    main.save();
    // The record without a project has no entry, so three inserts give two owners.
    EXPECT_EQ(ownersOf(main), (std::map<QUuid, QUuid>{{a->id(), one->id()}, {b->id(), two->id()}}));

    // Updates name the project the record has once saved, also when the save moved it.
    auto background = store->newBackgroundContext();
    // The edits below drop the returned pointer at once, so the context itself has to keep an
    // edited record alive until the save.
    const auto fetched = [&](const QUuid& id) {
        return std::static_pointer_cast<MediaEntity>(background->objectWithId(MediaEntity::entityName, id));
    };
    fetched(a->id())->setRating(2);
    fetched(b->id())->setProject(
        std::static_pointer_cast<ProjectEntity>(background->objectWithId(ProjectEntity::entityName, one->id())));
    fetched(loose->id())->setRating(1);
    background->save();
    // All three records are updated, but the one without a project again stays out of the owners.
    EXPECT_EQ(background->lastSavedChanges().entities.at(std::string(MediaEntity::entityName)).updated.size(), 3u);
    EXPECT_EQ(ownersOf(*background), (std::map<QUuid, QUuid>{{a->id(), one->id()}, {b->id(), one->id()}}));

    // A prefix rewrite names the project of every record it rewrote, none of them registered.
    auto fresh = store->newBackgroundContext();
    // Without a predicate the rewrite takes in records of any project and of none, here all three.
    fresh->rewritePrefix(MediaEntity::entityName, "relativePath", "x/", "y/");
    fresh->save();
    EXPECT_EQ(fresh->lastSavedChanges().entities.at(std::string(MediaEntity::entityName)).updated.size(), 3u);
    EXPECT_EQ(ownersOf(*fresh), (std::map<QUuid, QUuid>{{a->id(), one->id()}, {b->id(), one->id()}}));
}

TEST_P(ObjectContextRewriteTest, SavesDropTheEntriesOfReleasedRecords) {
    auto background = store->newBackgroundContext();
    auto project = background->insert<ProjectEntity>();
    project->setName("One");
    auto kept = newMedia(*background, "kept.png", project);
    for (int i = 0; i < 3000; ++i) newMedia(*background, "gone/" + std::to_string(i) + ".png", project);
    // One project, the kept record and 3000 others. Unsaved inserts stay registered though nothing
    // in the test points to them, since their values are still to be written.
    EXPECT_EQ(background->registeredCount(), 3002u);
    background->save();
    // Only the records still held stay registered, and they are still the context's own.
    EXPECT_EQ(background->registeredCount(), 2u);
    // Compares pointers, so it asks for the very same object. A second object for one id would let
    // two sets of edits exist side by side.
    EXPECT_EQ(background->registeredObject(kept->id()), kept);
    EXPECT_EQ(background->objectWithId(MediaEntity::entityName, kept->id()), kept);
}

TEST_P(ObjectContextRewriteTest, InsertsTakeTheIdTheyAreGivenAndHeldRecordsKeepTheirSavedValues) {
    auto background = store->newBackgroundContext();
    auto project = background->insert<ProjectEntity>();
    EXPECT_FALSE(project->id().isNull());
    const QUuid heldId = QUuid::createUuid();
    const QUuid releasedId = QUuid::createUuid();
    MediaMetadata m;
    m.relativePath = "held.png";
    m.mediaType = "image";
    auto held = background->insert<MediaEntity>(heldId);
    held->apply(m);
    held->setProject(project);
    EXPECT_EQ(held->id(), heldId);
    EXPECT_EQ(background->registeredObject(heldId), held);
    // The metadata object is reused, so the first record must have taken its own copy of the path
    // by now; otherwise both would be saved as released.png.
    m.relativePath = "released.png";
    // The returned pointer is gone at the end of this statement, and the save must still write the
    // record.
    background->insert<MediaEntity>(releasedId)->apply(m);
    background->save();

    const auto& inserted = background->lastSavedChanges().entities.at(std::string(MediaEntity::entityName)).inserted;
    EXPECT_EQ(std::set<QUuid>(inserted.begin(), inserted.end()), (std::set<QUuid>{heldId, releasedId}));
    EXPECT_EQ(storedPath(heldId), "held.png");
    EXPECT_EQ(storedPath(releasedId), "released.png");
    // The record still held is clean, and a later change rolls back to what was saved.
    EXPECT_FALSE(held->hasChanges());
    held->setRating(3);
    held->setRelativePath("moved.png");
    background->rollback();
    // The rating was never assigned before the save, so rollback has to restore a default as well
    // as values that were set.
    EXPECT_EQ(held->rating(), 0);
    EXPECT_EQ(held->relativePath(), "held.png");
    EXPECT_EQ(held->project(), project);
}

// Two contexts over one record at a time, as a background pass and a scan have them.
class ObjectContextConcurrentWriteTest : public ObjectContextRewriteTest {
protected:
    // The cast is unchecked and callers use the result directly, so the id must be that of an
    // existing media record. Pending edits of the given context are visible in it.
    std::shared_ptr<MediaEntity> in(ObjectContext& context, const QUuid& id) {
        return std::static_pointer_cast<MediaEntity>(context.objectWithId(MediaEntity::entityName, id));
    }
    // Keeps the context in a member so that it is still alive while the caller reads the record.
    // The next call replaces it, so use each result before calling again.
    std::shared_ptr<MediaEntity> stored(const QUuid& id) {
        fresh = store->newBackgroundContext();
        return in(*fresh, id);
    }
    std::unique_ptr<ObjectContext> fresh;
};

TEST_P(ObjectContextConcurrentWriteTest, AConditionalSaveDropsTheRecordsWhoseKeysChangedMeanwhile) {
    auto setup = store->newBackgroundContext();
    auto project = setup->insert<ProjectEntity>();
    project->setName("One");
    // Returns the id and not the object, so later steps read the record through their own
    // contexts. The starting state is size 10 and no hash.
    const auto make = [&](const std::string& path) {
        auto media = newMedia(*setup, path, project);
        media->setFileSize(10);
        return media->id();
    };
    const QUuid same = make("same.png"), resized = make("resized.png"), hashed = make("hashed.png"), rated = make("rated.png");
    setup->save();

    auto writer = store->newBackgroundContext();
    for (const QUuid& id : {same, resized, hashed, rated}) {
        auto record = in(*writer, id);
        record->setFileHash(std::string(64, 'a'));
        // Called after the new hash is set, yet the condition compares the store with the values
        // as first read. Comparing with the edited hash would drop "same" too, because the store
        // has no hash for it.
        writer->saveOnlyIfUnchanged(*record, {"fileSize", "fileHash"});
    }
    // Between the writer's read and its save another context commits: a new size, a hash of its
    // own, and a rating, which is outside the condition.
    auto other = store->newBackgroundContext();
    in(*other, resized)->setFileSize(20);
    in(*other, hashed)->setFileHash(std::string(64, 'b'));
    in(*other, rated)->setRating(3);
    other->save();
    writer->save();

    const auto skipped = writer->lastSkippedUpdates();
    // Dropped records do not make save() throw: the other two are written, and these are reported
    // here and left out of the change set.
    EXPECT_EQ(std::set<QUuid>(skipped.begin(), skipped.end()), (std::set<QUuid>{resized, hashed}));
    const auto& changes = writer->lastSavedChanges().entities.at(std::string(MediaEntity::entityName));
    std::set<QUuid> listed;
    for (const auto& [id, keys] : changes.updated) listed.insert(id);
    EXPECT_EQ(listed, (std::set<QUuid>{same, rated}));
    EXPECT_EQ(stored(same)->fileHash(), std::string(64, 'a'));
    EXPECT_EQ(stored(rated)->fileHash(), std::string(64, 'a'));
    // The writer read this record before the rating became 3 and wrote just the key it had
    // changed, so both contexts' edits survive.
    EXPECT_EQ(stored(rated)->rating(), 3);
    EXPECT_EQ(stored(resized)->fileHash(), std::nullopt);
    EXPECT_EQ(stored(resized)->fileSize(), 20);
    EXPECT_EQ(stored(hashed)->fileHash(), std::string(64, 'b'));
    // The dropped records hold what the store holds, with nothing left to save.
    EXPECT_EQ(in(*writer, resized)->fileSize(), 20);
    EXPECT_EQ(in(*writer, resized)->fileHash(), std::nullopt);
    EXPECT_EQ(in(*writer, hashed)->fileHash(), std::string(64, 'b'));
    EXPECT_FALSE(writer->hasChanges());

    // The condition went with that save: the next one writes whatever the store holds.
    in(*other, resized)->setFileSize(30);
    other->save();
    in(*writer, resized)->setFileHash(std::string(64, 'c'));
    writer->save();
    // Were the earlier condition still in force, the size that went from 20 to 30 would have
    // dropped this record again.
    EXPECT_TRUE(writer->lastSkippedUpdates().empty());
    EXPECT_EQ(stored(resized)->fileHash(), std::string(64, 'c'));
}

TEST_P(ObjectContextConcurrentWriteTest, AKeyMarkedForRewritingIsWrittenThoughThisContextHoldsItUnchanged) {
    auto setup = store->newBackgroundContext();
    auto kept = newMedia(*setup, "kept.png");
    auto rewritten = newMedia(*setup, "rewritten.png");
    setup->save();

    auto writer = store->newBackgroundContext();
    // Both are read before the other context commits and are held from then on, so the writer goes
    // on seeing no hash.
    auto a = in(*writer, kept->id()), b = in(*writer, rewritten->id());
    auto other = store->newBackgroundContext();
    for (const QUuid& id : {kept->id(), rewritten->id()}) in(*other, id)->setFileHash(std::string(64, 'h'));
    other->save();

    // Both still read no hash here; only the one marked writes that back.
    for (const auto& record : {a, b}) {
        // The size is a real change, so both records have something to save. Setting the hash to
        // nullopt matches what the writer already holds and is no change by itself.
        record->setFileSize(5);
        record->setFileHash(std::nullopt);
    }
    b->rewriteOnSave("fileHash");
    writer->save();
    EXPECT_EQ(stored(kept->id())->fileHash(), std::string(64, 'h'));
    // The mark made the save write the absent hash over the 64 'h' characters that the other
    // context had stored.
    EXPECT_EQ(stored(rewritten->id())->fileHash(), std::nullopt);
    EXPECT_EQ(stored(rewritten->id())->fileSize(), 5);
    const auto& changes = writer->lastSavedChanges().entities.at(std::string(MediaEntity::entityName));
    for (const auto& [id, keys] : changes.updated) {
        const bool listsHash = std::find(keys.begin(), keys.end(), "fileHash") != keys.end();
        // A marked key is listed as updated even though its value never changed in this context.
        EXPECT_EQ(listsHash, id == rewritten->id());
    }
    // An unknown key is refused when it is marked, not at the save.
    EXPECT_THROW(b->rewriteOnSave("noSuchKey"), std::invalid_argument);
}

TEST(UuidBlob, HoldsTheSixteenBytesOfRfc4122AndReadsBackAsTheSameId) {
    // The third id has sixteen different bytes, so swapped bytes within a field would show: the
    // blob must begin 00 11 22 33, not 33 22 11 00. The last one mixes 00, 7f, 80 and ff to catch
    // sign extension.
    std::vector<QUuid> ids{QUuid(), QUuid("{ffffffff-ffff-ffff-ffff-ffffffffffff}"),
                           QUuid("{00112233-4455-6677-8899-aabbccddeeff}"), QUuid("{80000001-8001-7fff-00ff-ff0080017f80}")};
    for (int i = 0; i < 1000; ++i) ids.push_back(QUuid::createUuid());
    for (const QUuid& id : ids) {
        const QByteArray expected = id.toRfc4122();
        const Blob blob = uuidBlob(id);
        // The length is passed explicitly because the bytes may include zeros; the null id would
        // otherwise turn into an empty string.
        ASSERT_EQ(blob.bytes, std::string(expected.constData(), static_cast<std::size_t>(expected.size())))
            << id.toString().toStdString();
        // The null id has to come back as a null id, not as an absent value.
        EXPECT_EQ(uuidFromValue(blob), std::optional<QUuid>(id));
    }
}

// Bool() yields false and true, so each test runs once on a file and once in memory.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectContextRewriteTest, ::testing::Bool(), testing::storeKind);
// A derived fixture is a suite of its own and needs its own instantiation; the tests of the base
// class are not repeated under it.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectContextConcurrentWriteTest, ::testing::Bool(), testing::storeKind);

}  // namespace
}  // namespace vardel
