// The sidebar's model on a real project folder and library: the tree with its counts, the
// listing's order, renames, busy rows, drops, the selection, saved views and collections.
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/browsing/folder_drag_provider.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/sidebar/folder_counts_trigger.h"
#include "Vardel/sidebar/tests/sidebar_fixture.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/saved_view_session.h"
#include "Vardel/support/thread_handover.h"

#include <QMimeData>
#include <QSemaphore>
#include <QUrl>

#include <thread>

namespace vardel::test {
namespace {

namespace fs = std::filesystem;

// Drives one sidebar model through its window, the refresh coordinator and the library store, and
// reads the results back from the tree, the selection and the disk. Whatever the first tree must
// show is put in place before open(), which returns once the first listing and count are in. Later
// changes arrive asynchronously, so tests call settle(), drain() or pumpUntil() before they look.
// The undo stack given to the collections model in open() also takes back changes to saved views.
// Two tests leave the model out and run the count reader or the trigger on their own.
class SidebarModelTest : public SidebarFixture {};

// Sets the search text alone and leaves the rest at its defaults, so that a window showing just
// this text compares equal to the view.
SavedViewQuery searchQuery(const std::string& text) {
    SavedViewQuery query;
    query.searchText = text;
    return query;
}

TEST_F(SidebarModelTest, TheTreeJoinsDiskFoldersAndLibraryCountsAndNarrowsThem) {
    for (const char* d : {"a/b", "empty", ".hidden"}) fs::create_directories(folder / d);
    auto root = mediaFile(project, "root.png");
    auto deep = mediaFile(project, "a/b/one.png");
    auto other = mediaFile(project, "a/two.png");
    deep->setRating(5);
    view().save();
    auto& s = open();
    // A folder's count takes in its subtree: "a" has two.png of its own and one.png from a/b,
    // which makes 2. The root adds root.png and shows 3.
    EXPECT_EQ(countOf("a"), 2);
    EXPECT_EQ(countOf("a/b"), 1);
    EXPECT_EQ(countOf("empty"), 0);
    // -1 is countOf()'s answer for a folder without a node, as opposed to the 0 of "empty", which
    // has a row and no media.
    EXPECT_EQ(countOf(".hidden"), -1);
    EXPECT_EQ(s.rootCountText(), "3");
    EXPECT_FALSE(s.narrowedMatchingCount());

    // A rating filter narrows: "m/t" at the root, folders without a match keep their rows.
    MediaFilterState filter;
    // Of the three files only a/b/one.png, rated 5, reaches 4. The root then shows 1 of 3, and "a"
    // shows 1 that comes wholly from a/b.
    filter.minimumRating = 4;
    window->setFilterState(filter);
    settle();
    EXPECT_EQ(s.rootCountText(), "1/3");
    EXPECT_EQ(countOf("a"), 1);
    EXPECT_EQ(countOf("empty"), 0);
    // A rating change is now relevant, a colour label is not; a tag change counts under a tag filter.
    MediaChange rating;
    rating.changedKeys = {"rating"};
    MediaChange label;
    label.changedKeys = {"colorLabel"};
    MediaChange tags;
    tags.changedKeys = {"tags"};
    // Relevance depends on the filter in force: with a minimum rating set, only a change to the
    // rating can move a file in or out of the counts.
    EXPECT_TRUE(s.countsTrigger().isRelevant(rating));
    EXPECT_FALSE(s.countsTrigger().isRelevant(label));
    EXPECT_FALSE(s.countsTrigger().isRelevant(tags));
    MediaFilterState byTag;
    byTag.tagNames = {"keep"};
    // Goes to the trigger directly, past the window, and replaces the rating filter as a whole.
    // That is why a rating change stops being relevant two lines on.
    s.countsTrigger().update("", byTag);
    EXPECT_TRUE(s.countsTrigger().isRelevant(tags));
    EXPECT_FALSE(s.countsTrigger().isRelevant(rating));
    // Setting the empty filter through the window also replaces the tag filter that only the
    // trigger was given.
    window->setFilterState({});
    settle();
    EXPECT_EQ(s.rootCountText(), "3");

    // Rating the other file under no filter needs no recount; the counts stay right either way.
    other->setRating(2);
    view().save();
    settle();
    EXPECT_EQ(countOf("a"), 2);
    (void)root;
}

// The reader keeps one context from count to count, on whichever thread counts: each count reads
// what is saved by then, and a project that is gone counts nothing.
TEST_F(SidebarModelTest, TheCountReaderSeesEverySaveOnAnyThreadAndNothingOfAGoneProject) {
    mediaFile(project, "a/one.png");
    mediaFile(project, "top.png");
    view().save();
    // One reader serves all the counts below, on two threads and across saves, so a snapshot kept
    // from its first count would show up as a stale total.
    FolderCountReader reader(container->resolve<LibraryAccess>(services::library).store);
    BrowsingQueries::FolderCounts first;
    std::thread counting([&] { first = reader.count(project->id(), "", {}); });
    // The join comes before the results are read, so "first" needs no lock.
    counting.join();
    EXPECT_EQ(first.total, 2);
    // Files directly in the project folder are in the total but have no entry here: top.png makes
    // the total 2 while the map holds only "a".
    EXPECT_EQ(first.directCounts, (std::map<std::string, std::int64_t>{{"a", 1}}));

    auto rated = mediaFile(project, "a/b/two.png");
    rated->setRating(5);
    view().save();
    auto second = reader.count(project->id(), "", {});
    EXPECT_EQ(second.total, 3);
    // Direct counts are not summed over subtrees: "a" stays at 1 although a/b now holds a file
    // too. Adding up is left to the tree.
    EXPECT_EQ(second.directCounts, (std::map<std::string, std::int64_t>{{"a", 1}, {"a/b", 1}}));
    MediaFilterState filter;
    filter.minimumRating = 4;
    // A folder without a match is missing from the map and does not appear with a zero.
    EXPECT_EQ(reader.count(project->id(), "", filter).directCounts, (std::map<std::string, std::int64_t>{{"a/b", 1}}));

    view().deleteObject(project);
    view().save();
    // The project is gone from the store but its id is still asked for; the answer is a default
    // result, not an error.
    EXPECT_EQ(reader.count(project->id(), "", {}), BrowsingQueries::FolderCounts{});
}

TEST_F(SidebarModelTest, ASearchShowsOnlyFoldersWithMatchesAndOnlyTheNewestCountIsPublished) {
    // This folder exists on disk only. A rating filter would keep its row at 0, while a search has
    // to drop it.
    fs::create_directories(folder / "empty");
    auto cat = newMedia(project, "pets/cat.png", "a cat");
    auto dog = newMedia(project, "dogs/dog.png", "a dog");
    view().save();
    (void)cat;
    (void)dog;
    auto& s = open();
    // update() says what to count and refresh() asks for the count; the window's own search text
    // is left alone here.
    s.countsTrigger().update("cat", {});
    s.countsTrigger().refresh();
    settle();
    EXPECT_EQ(countOf("pets"), 1);
    EXPECT_EQ(countOf("dogs"), -1);
    EXPECT_EQ(countOf("empty"), -1);

    // Three refreshes while a count runs: the running one and the second are never published.
    QSemaphore gate;
    // Atomic because the query adds to it on the counting thread while the test reads it on its
    // own.
    std::atomic<int> ran{0};
    // Each query stops at the gate, which holds the first count in flight until all three
    // refreshes have been made.
    s.countsTrigger().setCountsQuery([&](const QUuid&, const std::string& text, const MediaFilterState&) {
        ++ran;
        gate.acquire();
        BrowsingQueries::FolderCounts counts;
        counts.total = text.size();
        return counts;
    });
    std::vector<std::string> published;
    QObject::connect(&s.countsTrigger(), &FolderCountsTrigger::counted, &s,
                     [&](const FolderCountsDelivery& d) { published.push_back(d.searchText); });
    for (const char* text : {"x", "xy", "xyz"}) {
        s.countsTrigger().update(text, {});
        s.countsTrigger().refresh();
    }
    // Releases one permit for each refresh, so no query is left waiting however many of them
    // start.
    gate.release(3);
    ASSERT_TRUE(pumpUntil([&] { return !s.countsTrigger().isCounting(); }));
    drain();
    // "x" starts and waits at the gate, "xy" is replaced by "xyz" before its turn comes, and "xyz"
    // runs last. That makes two queries, and one delivery.
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(published, std::vector<std::string>{"xyz"});
}

// The window closes and the library lets go of its store while a count waits on its pool thread.
TEST(FolderCountsTriggerTest, ACountStartingAfterTheStoreWentCountsNothing) {
    auto store = LibraryStore::openInMemory();
    auto trigger = std::make_unique<FolderCountsTrigger>(store, QUuid::createUuid());
    // Taken before setCountsQuery() replaces it, so the wrapper below can still run the real
    // query. The wrapper holds it by value, since the trigger is destroyed before the query is
    // used.
    const FolderCountsTrigger::CountsQuery storeQuery = trigger->countsQuery();
    QSemaphore started, gate, done;
    std::optional<BrowsingQueries::FolderCounts> result;
    trigger->setCountsQuery([&, storeQuery](const QUuid& id, const std::string& text, const MediaFilterState& filter) {
        started.release();
        gate.acquire();
        auto counts = storeQuery(id, text, filter);
        result = counts;
        handOver(&done);  // QSemaphore orders the two threads inside Qt, where the sanitizer cannot see it
        done.release();
        return counts;
    });
    trigger->refresh();
    // Waits until the count is on its pool thread. Without this the trigger could go before the
    // count had begun, and the query might not run at all.
    started.acquire();
    // The count is still held at the gate here, so destroying the trigger must not wait for it:
    // the gate opens only after both resets.
    trigger.reset();
    store.reset();
    gate.release();
    // The wait has a limit, so a count that never ends fails the test and does not hang it.
    // takeOver() then pairs with handOver() before the result is read.
    ASSERT_TRUE(done.tryAcquire(1, 60000));
    takeOver(&done);
    ASSERT_TRUE(result);
    // The result is set, so the query did run; finding no store, it gave the empty default.
    EXPECT_EQ(*result, BrowsingQueries::FolderCounts{});
}

TEST_F(SidebarModelTest, OnlyTheNewestListingIsAppliedAndItCarriesTheValidation) {
    fs::create_directories(folder / "gone");
    auto& s = open();
    // Selected while the folder still exists and removed from disk afterwards, so that validation
    // has a selection to clear.
    window->setSelectedSubfolder("gone");
    fs::remove(folder / "gone");
    const auto before = s.listingGeneration();
    s.refreshListing(true, true);   // validating, superseded
    s.refreshListing(false, true);  // applied, and validates
    settle();
    // Both calls advance the generation, the superseded one too. The second did not ask for
    // validation itself, so the cleared selection below shows that the first call's request was
    // carried over.
    EXPECT_EQ(s.listingGeneration(), before + 2);
    EXPECT_FALSE(s.pendingValidation());
    EXPECT_FALSE(window->selectedSubfolder().has_value());
    EXPECT_EQ(countOf("gone"), -1);
}

TEST_F(SidebarModelTest, InlineRenamesRefuseBadNamesAndRenameOnDisk) {
    fs::create_directories(folder / "a/inner");
    auto& s = open();
    // Names are trimmed before they are judged: blanks and tabs come down to nothing, and " a "
    // comes down to the name the folder already has. "x/y" would be a path and not a name.
    for (const char* bad : {"", ".", "..", "x/y", "   ", "\t\n", " a "}) {
        ASSERT_TRUE(s.beginRename("a"));
        s.setEditingName(QString::fromUtf8(bad));
        s.commitRename();
        // A refused name still ends the editing, and quietly: the folder stays and no alert comes
        // up.
        EXPECT_FALSE(s.renamingPath());
        drain();
        EXPECT_TRUE(fs::exists(folder / "a")) << bad;
        EXPECT_FALSE(window->activeAlert()) << bad;
    }
    ASSERT_TRUE(s.beginRename("a"));
    EXPECT_EQ(s.editingName(), "a");
    s.setEditingName("  Renamed  ");
    s.commitRename();
    // Waits for the inner folder and not just the new name, which shows that the contents moved
    // along. The blanks around the typed name are gone.
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(folder / "Renamed/inner"); }));
    // No refresh is asked for here; the tree has to follow the rename by itself.
    EXPECT_TRUE(pumpUntil([&] { return countOf("Renamed/inner") >= 0 && countOf("a") < 0; }, 5000));
}

TEST_F(SidebarModelTest, ANewFolderIsInTheTreeAtOnceBeingNamedFirstAmongItsSiblings) {
    fs::create_directories(folder / "a/zeta");
    fs::create_directories(folder / "Alpha");
    auto& s = open();
    s.createFolder(std::string("a"));
    // Naming starts only once the folder has been made, which happens after createFolder()
    // returns.
    ASSERT_TRUE(pumpUntil([&] { return s.renamingPath().has_value(); }));
    EXPECT_EQ(*s.renamingPath(), "a/untitled folder");
    EXPECT_EQ(s.editingName(), "untitled folder");
    settle();
    const auto tree = s.tree();
    EXPECT_EQ(tree->path(tree->node(tree->indexOf("a")).children.front()), "a/untitled folder");
    // "a" was never opened by hand, so creating a folder in it has to open it, or the name field
    // would be out of sight.
    EXPECT_TRUE(s.isExpanded("a"));
    // A top-level one is inserted the same way, not left for the next listing.
    s.setEditingName("untitled folder");
    s.commitRename();
    s.createFolder(std::nullopt);
    // Compares the whole path, so the earlier "a/untitled folder" cannot satisfy the wait.
    ASSERT_TRUE(pumpUntil([&] { return s.renamingPath() == std::optional<std::string>("untitled folder"); }));
    settle();
    // By name both "a" and "Alpha" come before "untitled folder"; it is first only because it is
    // being named.
    EXPECT_EQ(s.tree()->path(s.tree()->roots().front()), "untitled folder");
}

TEST_F(SidebarModelTest, BusyFoldersRefuseRenameTrashNewFolderAndDropsOnRelatives) {
    for (const char* d : {"a/b/c", "x"}) fs::create_directories(folder / d);
    auto& s = open();
    // The operation names a/b alone. The checks below find its parent "a" and its child a/b/c busy
    // as well, while "x" stays free.
    const FolderOperationTracker::Operation op{QUuid::createUuid(), project->id(), FolderOperationTracker::Kind::moving,
                                               {"a/b"}};
    std::vector<QString> heard;
    QObject::connect(&s, &SidebarViewModel::announced, &s, [&](const QString& t) { heard.push_back(t); });
    tracker().begin(op);
    // Announced inside begin(), with no turn of the event loop between, and with the last name of
    // the path only.
    EXPECT_EQ(heard, std::vector<QString>{"Moving… b"});
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((root() / "outside.png").string()))});
    for (const char* busy : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(s.isBusy(busy));
        EXPECT_FALSE(s.beginRename(busy));
        EXPECT_FALSE(s.canDrop(files, std::string(busy)));
        EXPECT_FALSE(s.drop(files, std::string(busy)));
    }
    s.trashFolder("a");
    EXPECT_FALSE(window->activeConfirmation());
    s.createFolder(std::string("a/b/c"));
    drain();
    EXPECT_FALSE(fs::exists(folder / "a/b/c/untitled folder"));
    EXPECT_TRUE(s.canDrop(files, std::string("x")));
    EXPECT_TRUE(s.beginRename("x"));
    // Commits the unchanged name, which ends the editing of "x" before the test goes on.
    s.commitRename();
    tracker().end(op);
    // The same call as above, now that the operation has ended: it brings up the confirmation, so
    // the earlier silence was due to the busy folder.
    s.trashFolder("a");
    ASSERT_TRUE(window->activeConfirmation());
    const auto* trash = window->activeConfirmation()->as<AppConfirmation::TrashFolder>();
    ASSERT_TRUE(trash);
    EXPECT_EQ(trash->path, "a");
}

TEST_F(SidebarModelTest, FolderDropsMoveOnlyThisProjectsCurrentDrag) {
    for (const char* d : {"a/b", "c"}) fs::create_directories(folder / d);
    auto otherProject = makeProject("Other");
    auto& s = open();
    auto dropFolder = [&](const QUuid& project, const std::string& path, const std::optional<std::string>& onto,
                          bool stale = false) {
        // Making the drag data also registers it as the current drag, so the data dropped must
        // come from the latest call.
        auto data = FolderDragProvider::mimeData(project, path);
        if (stale) FolderDragProvider::mimeData(project, path);  // a newer drag replaces the token
        QFuture<void> done;
        // drop() answers true even for the moves that come to nothing. The future marks the end of
        // the work, so the disk is looked at only after it.
        EXPECT_TRUE(s.drop(*data, onto, &done));
        await(done);
        drain();
    };
    dropFolder(project->id(), "a/b", std::string("a/b"));  // onto itself
    dropFolder(project->id(), "a", std::string("a/b"));    // into its own child
    dropFolder(project->id(), "a/b", std::string("a"));    // onto its parent
    dropFolder(project->id(), "a/b", std::string("c"), true);
    // The path is one that this project has too; only the project id in the drag tells that it
    // belongs elsewhere.
    dropFolder(otherProject->id(), "a/b", std::string("c"));
    dropFolder(project->id(), "c", std::nullopt);  // already at the top
    EXPECT_TRUE(fs::exists(folder / "a/b"));
    EXPECT_TRUE(fs::exists(folder / "c"));
    s.setExpanded(true, "a/b");
    dropFolder(project->id(), "a/b", std::string("c"));
    EXPECT_TRUE(fs::exists(folder / "c/b"));
    EXPECT_FALSE(fs::exists(folder / "a/b"));
    // "c" had no children until now, and a folder that gains some starts collapsed, so the move
    // itself must have opened it.
    EXPECT_TRUE(s.isExpanded("c"));
    dropFolder(project->id(), "c/b", std::nullopt);
    EXPECT_TRUE(fs::exists(folder / "b"));
}

TEST_F(SidebarModelTest, OutsideImagesAreCopiedInAndOtherFilesIgnored) {
    fs::create_directories(folder / "in");
    writeText(root() / "outside" / "picture.png", "png bytes");
    writeText(root() / "outside" / "notes.txt", "text");
    auto& s = open();
    struct Case {
        std::string file;
        bool copied;
    };
    // Both drops are accepted; the difference shows only in what is on disk once the future is
    // done.
    for (const auto& c : std::vector<Case>{{"notes.txt", false}, {"picture.png", true}}) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString((root() / "outside" / c.file).string()))});
        QFuture<void> done;
        EXPECT_TRUE(s.drop(data, std::string("in"), &done));
        await(done);
        EXPECT_EQ(fs::exists(folder / "in" / c.file), c.copied) << c.file;
        EXPECT_TRUE(fs::exists(root() / "outside" / c.file)) << "the original stays";
    }
}

TEST_F(SidebarModelTest, TheSelectionIsReadFromTheWindowAndChoicesArriveQueued) {
    auto& s = open();
    using Sel = SidebarSelection;
    // The empty path stands for the project folder itself, which is what is shown when nothing
    // else was chosen.
    EXPECT_EQ(s.currentSelection(), Sel{Sel::Folder{""}});
    s.choose(Sel{Sel::Library{LibraryScope::all()}});
    EXPECT_FALSE(window->libraryScope().has_value()) << "applied on the next turn, not inside the choice";
    drain();
    EXPECT_EQ(window->libraryScope(), LibraryScope::all());
    EXPECT_EQ(s.currentSelection(), Sel{Sel::Library{LibraryScope::all()}});
    auto viewEntity = savedViewService().createSavedView("Cats", searchQuery("cat"), project->id());
    // applyChoice() takes effect before it returns, unlike choose(), so no drain() is needed
    // before the check.
    s.applyChoice(Sel{Sel::SavedView{viewEntity->id()}});
    EXPECT_EQ(s.currentSelection(), Sel{Sel::SavedView{viewEntity->id()}});
    // Going to the library closes the open saved view; otherwise the selection would still point
    // to it.
    s.applyChoice(Sel{Sel::Library{LibraryScope::all()}});
    EXPECT_FALSE(window->savedViews().openID());
    fs::create_directories(folder / "x");
    s.applyChoice(Sel{Sel::Folder{"x"}});
    EXPECT_EQ(s.currentSelection(), Sel{Sel::Folder{"x"}});
    s.applyChoice(Sel{Sel::Folder{""}});
    // Choosing the project's row is kept in the window as no subfolder, not as an empty string.
    EXPECT_FALSE(window->selectedSubfolder().has_value());
}

TEST_F(SidebarModelTest, SavedViewsUpdateAndDeleteWithUndo) {
    auto& s = open();
    auto cats = savedViewService().createSavedView("Cats", searchQuery("cat"), project->id());
    drain();
    ASSERT_EQ(s.savedViews().size(), 1u);
    const QUuid id = cats->id();
    window->setSearchText("cat");
    // A view can be updated only while the window shows something else than it holds: "cat" equals
    // the stored text, "dog" does not.
    EXPECT_FALSE(s.canUpdateSavedView(id));
    window->setSearchText("dog");
    ASSERT_TRUE(s.canUpdateSavedView(id));
    s.updateSavedView(id);
    ASSERT_TRUE(window->statusToast());
    EXPECT_EQ(window->statusToast()->message, "Updated “Cats”");
    EXPECT_EQ(SavedViewQuery::of(*window->savedViews().find(id)).searchText, "dog");
    undo.undo();
    EXPECT_EQ(SavedViewQuery::of(*window->savedViews().find(id)).searchText, "cat");
    undo.redo();
    EXPECT_EQ(SavedViewQuery::of(*window->savedViews().find(id)).searchText, "dog");

    s.deleteSavedView(id);
    drain();
    EXPECT_TRUE(s.savedViews().empty());
    undo.undo();
    drain();
    ASSERT_EQ(s.savedViews().size(), 1u);
    // The view comes back under its old id, with the text "dog" from the last update and not the
    // "cat" it was created with.
    EXPECT_EQ(s.savedViews().front().id, id);
    EXPECT_EQ(s.savedViews().front().name, "Cats");
    EXPECT_EQ(s.savedViews().front().query.searchText, "dog");
    undo.redo();
    drain();
    EXPECT_TRUE(s.savedViews().empty());
}

TEST_F(SidebarModelTest, ADeletedCollectionComesBackWithItsMediaOnUndo) {
    auto media = mediaFile(project, "one.png");
    auto& s = open();
    auto collection = collectionService().create("Keepers", project->id(), {media->id()});
    ASSERT_TRUE(collection);
    drain();
    ASSERT_EQ(s.collections().size(), 1u);
    s.deleteCollection(collection->id());
    drain();
    EXPECT_TRUE(s.collections().empty());
    undo.undo();
    drain();
    ASSERT_EQ(s.collections().size(), 1u);
    // Looks the collection up by the id now listed and not by the deleted entity's, so the check
    // does not depend on the id being the same.
    const auto back = collectionService().collection(s.collections().front().id);
    ASSERT_TRUE(back);
    EXPECT_TRUE(collectionService().collectionsContainingAll({media->id()}, project->id()).contains(back->id()));
    EXPECT_EQ(back->name(), "Keepers");
}

TEST_F(SidebarModelTest, TheLocationSectionsStateIsKept) {
    auto& s = open();
    EXPECT_TRUE(s.isLocationExpanded());
    s.setLocationExpanded(false);
    // A second model over the same window and container reads the state when it is built, so the
    // state has to be kept outside the first model.
    SidebarViewModel again(*window, *container);
    EXPECT_FALSE(again.isLocationExpanded());
}

}  // namespace
}  // namespace vardel::test
