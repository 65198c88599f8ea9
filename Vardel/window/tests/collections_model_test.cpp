// Collections of a project window over the real collection service, with undo on a real QUndoStack.

#include "Vardel/window/collections_model.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/browsing/media_drag_provider.h"
#include "Vardel/window/project_window_state.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/tests/window_fixture.h"

#include <QMimeData>
#include <QUndoStack>
#include <QUrl>

#include <fstream>

namespace vardel {
namespace {

class CollectionsModelTest : public test::WindowFixture {
protected:
    void SetUp() override {
        project = makeProject("P");
        otherProject = makeProject("Other");
        for (int i = 0; i < 5; ++i) media.push_back(newMedia(project, "m" + std::to_string(i) + ".png"));
        foreign = newMedia(otherProject, "f.png");
        view().save();
        window = makeWindow(project->id());
        window->collections().setUndoStack(&undo);
        favourites = collectionService().create("Favourites", project->id(), {media[0]->id()});
        ASSERT_TRUE(favourites);
    }
    CollectionsModel& collections() { return window->collections(); }
    QSet<QUuid> members(const QUuid& collectionID) {
        QSet<QUuid> ids;
        if (auto c = collectionService().collection(collectionID))
            for (const auto& m : c->related("media")) ids.insert(m->id());
        return ids;
    }
    QString toast() const { return window->statusToast() ? window->statusToast()->message : QString(); }
    QUuid id(int i) const { return media[static_cast<std::size_t>(i)]->id(); }

    std::shared_ptr<ProjectEntity> project, otherProject;
    std::vector<std::shared_ptr<MediaEntity>> media;
    std::shared_ptr<MediaEntity> foreign;
    std::shared_ptr<CollectionEntity> favourites;
    std::unique_ptr<ProjectWindowState> window;
    QUndoStack undo;
};

TEST_F(CollectionsModelTest, AddingShowsWhatWasAddedAndUndoesExactlyThat) {
    EXPECT_TRUE(collections().addSelection(std::vector<QUuid>{id(0), id(1), id(2)}, favourites->id()));
    EXPECT_EQ(toast(), QStringLiteral("Added 2 items to \u201cFavourites\u201d"));
    EXPECT_EQ(members(favourites->id()), (QSet<QUuid>{id(0), id(1), id(2)}));
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), QStringLiteral("Add to Collection"));

    window->showSection(AppSection::generate);
    undo.undo();
    EXPECT_EQ(members(favourites->id()), QSet<QUuid>{id(0)}) << "only the two added ones leave";
    EXPECT_EQ(window->section(), AppSection::library) << "undo shows the library";
    EXPECT_EQ(undo.redoText(), QStringLiteral("Add to Collection"));
    undo.redo();
    EXPECT_EQ(members(favourites->id()), (QSet<QUuid>{id(0), id(1), id(2)}));
    for (int i = 0; i < 3; ++i) {
        undo.undo();
        undo.redo();
    }
    EXPECT_EQ(members(favourites->id()), (QSet<QUuid>{id(0), id(1), id(2)})) << "undo and redo alternate without limit";
    EXPECT_EQ(undo.count(), 1);
}

TEST_F(CollectionsModelTest, TheToastsOfEveryOutcome) {
    EXPECT_TRUE(collections().addSelection(std::vector<QUuid>{id(0)}, favourites->id()));
    EXPECT_EQ(toast(), QStringLiteral("Already in \u201cFavourites\u201d"));
    const QUuid firstToast = window->statusToast()->id;
    collectionService().addMedia({id(1), id(2), id(3), id(4)}, favourites);
    EXPECT_TRUE(collections().addSelection(std::vector<QUuid>{id(0), id(1), id(2), id(3), id(4)}, favourites->id()));
    EXPECT_EQ(toast(), QStringLiteral("All already in \u201cFavourites\u201d"));
    EXPECT_EQ(undo.count(), 0) << "nothing added, no undo step";

    EXPECT_FALSE(collections().addSelection(std::vector<QUuid>{foreign->id()}, favourites->id()));
    EXPECT_EQ(toast(), QStringLiteral("That item isn\u2019t in this project, so not added to \u201cFavourites\u201d"));
    EXPECT_FALSE(collections().addSelection(std::vector<QUuid>{foreign->id(), QUuid::createUuid()}, favourites->id()));
    EXPECT_EQ(toast(), QStringLiteral("Those items aren\u2019t in this project, so not added to \u201cFavourites\u201d"));

    auto small = collectionService().create("Small", project->id(), {});
    EXPECT_TRUE(collections().addSelection(std::vector<QUuid>{id(3)}, small->id()));
    EXPECT_EQ(toast(), QStringLiteral("Added 1 item to \u201cSmall\u201d"));
    EXPECT_NE(window->statusToast()->id, firstToast) << "every toast has an id of its own";

    EXPECT_FALSE(collections().addSelection(std::vector<QUuid>{}, favourites->id()));
    EXPECT_FALSE(collections().addSelection(std::nullopt, favourites->id())) << "an empty selection adds nothing";
    EXPECT_FALSE(collections().addSelection(std::vector<QUuid>{id(1)}, QUuid::createUuid()));
    EXPECT_EQ(toast(), QStringLiteral("Added 1 item to \u201cSmall\u201d"));
}

TEST_F(CollectionsModelTest, TheSelectionIsAddedInDisplayOrder) {
    window->selection().setDisplayOrder({id(3), id(1), id(2)});
    window->selection().setSelectedMediaIDs({id(1), id(3), id(4)});
    const auto ordered = collections().orderedSelectionIDs();
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0], id(3));
    EXPECT_EQ(ordered[1], id(1));
    EXPECT_EQ(ordered[2], id(4));
    collections().beginCreatePrompt();
    ASSERT_TRUE(collections().prompt());
    EXPECT_EQ(std::get<CollectionPrompt::Create>(collections().prompt()->value).mediaIDs, ordered);
    EXPECT_EQ(collections().prompt()->identity(), "create");
}

TEST_F(CollectionsModelTest, RemovingFromTheShownCollectionLeavesTheSelection) {
    collectionService().addMedia({id(1), id(2)}, favourites);
    window->selectScope(LibraryScope::collection(favourites->id()));
    window->selection().performBatch([&] {
        window->selection().setSelectedMedia(media[1]);
        window->selection().setSelectedMediaIDs({id(1), id(2)});
    });
    EXPECT_TRUE(collections().canRemoveSelectionFromCollection());
    collections().removeMedia({id(1)}, favourites->id());
    EXPECT_FALSE(window->selection().selectedMedia()) << "the viewer closes";
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{id(2)});
    EXPECT_EQ(undo.undoText(), QStringLiteral("Remove from Collection"));
    undo.undo();
    EXPECT_EQ(members(favourites->id()), (QSet<QUuid>{id(0), id(1), id(2)}));

    // A collection that is not shown leaves the selection alone.
    auto other = collectionService().create("Other", project->id(), {id(2)});
    collections().removeMedia({id(2)}, other->id());
    EXPECT_EQ(window->selection().selectedMediaIDs(), QSet<QUuid>{id(2)});
    EXPECT_TRUE(members(other->id()).isEmpty());
}

TEST_F(CollectionsModelTest, DeletingTheShownCollectionShowsAllMediaAndUndoBringsItBack) {
    collectionService().addMedia({id(1)}, favourites);
    const QUuid cid = favourites->id();
    window->selectScope(LibraryScope::collection(cid));
    EXPECT_EQ(collections().activeCollection(), favourites);
    collections().deleteCollection(cid);
    EXPECT_EQ(window->libraryScope(), LibraryScope::all());
    EXPECT_FALSE(collections().activeCollection());
    EXPECT_EQ(undo.undoText(), QStringLiteral("Delete Collection"));
    undo.undo();
    auto back = collectionService().collection(cid);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "Favourites");
    EXPECT_EQ(members(cid), (QSet<QUuid>{id(0), id(1)}));
    EXPECT_EQ(window->libraryScope(), LibraryScope::all()) << "undo does not go back to the collection";
    undo.redo();
    EXPECT_FALSE(collectionService().collection(cid));
    undo.undo();
    EXPECT_TRUE(collectionService().collection(cid));
}

TEST_F(CollectionsModelTest, ACollectionDeletedInAnotherWindowIsNoLongerShown) {
    window->selectScope(LibraryScope::collection(favourites->id()));
    auto other = makeWindow(project->id());
    QUndoStack otherUndo;
    other->collections().setUndoStack(&otherUndo);
    other->collections().deleteCollection(favourites->id());
    EXPECT_EQ(window->libraryScope(), LibraryScope::all());
    EXPECT_EQ(undo.count(), 0) << "the step is the deleting window's";
    EXPECT_EQ(otherUndo.count(), 1);
}

TEST_F(CollectionsModelTest, CreatingAndRenaming) {
    const CollectionPrompt create{CollectionPrompt::Create{{id(1), id(2), foreign->id()}}};
    collections().setPrompt(create);
    EXPECT_FALSE(collections().commitPrompt(create, " \n ")) << "a blank name keeps the sheet";
    EXPECT_TRUE(collections().prompt());
    EXPECT_TRUE(collections().commitPrompt(create, "  Picks "));
    EXPECT_FALSE(collections().prompt());
    EXPECT_EQ(toast(), QStringLiteral("Added 2 items to \u201cPicks\u201d")) << "the other project's media stay out";
    EXPECT_FALSE(window->libraryScope()) << "the window does not switch to the new collection";
    const auto all = collections().collectionsOfActiveProject();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]->name(), "Picks");
    const QUuid picks = all[1]->id();
    EXPECT_EQ(undo.undoText(), QStringLiteral("New Collection"));
    undo.undo();
    EXPECT_FALSE(collectionService().collection(picks));
    undo.redo();
    EXPECT_EQ(members(picks), (QSet<QUuid>{id(1), id(2)}));

    window->setStatusToast(std::nullopt);
    const CollectionPrompt empty{CollectionPrompt::Create{}};
    EXPECT_TRUE(collections().commitPrompt(empty, "Empty"));
    EXPECT_FALSE(window->statusToast()) << "an empty collection shows no toast";

    collections().startRename(favourites->id());
    ASSERT_TRUE(collections().prompt());
    const auto rename = *collections().prompt();
    EXPECT_EQ(rename.identity(), "rename-" + favourites->id().toString(QUuid::WithoutBraces).toUpper());
    EXPECT_FALSE(collections().commitPrompt(rename, "   "));
    EXPECT_TRUE(collections().prompt());
    EXPECT_TRUE(collections().commitPrompt(rename, "Favourites")) << "the same name closes the sheet";
    EXPECT_FALSE(collections().prompt());
    EXPECT_TRUE(collections().commitPrompt(rename, "Best"));
    EXPECT_EQ(collectionService().collection(favourites->id())->name(), "Best");
}

TEST_F(CollectionsModelTest, OnlyDragsThisApplicationStartedAreCollectionDrops) {
    const auto file = root() / "folders" / "P" / "m3.png";
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file) << "x"; }
    QMimeData outside;
    outside.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    EXPECT_FALSE(collections().handleMediaDrop(favourites->id(), outside));

    auto drag = MediaDragProvider::mimeData(file, [&] { return std::vector<QUuid>{id(3)}; });
    EXPECT_TRUE(collections().handleMediaDrop(favourites->id(), *drag));
    EXPECT_TRUE(members(favourites->id()).contains(id(3)));
    EXPECT_FALSE(collections().handleMediaDrop(favourites->id(), *drag)) << "a drag is taken once";
}

TEST_F(CollectionsModelTest, LookupsAreCachedUntilASaveTouchesCollections) {
    drain();  // the announcements of the saves made while setting up
    const int before = collectionService().readCount();
    collections().collectionsOfActiveProject();
    collections().collectionsOfActiveProject();
    auto& lookups = collections().lookups();
    lookups.collection(favourites->id());
    lookups.collection(favourites->id());
    EXPECT_EQ(lookups.collectionIDs({id(0)}, project->id()), QSet<QUuid>{favourites->id()});
    lookups.collectionIDs({id(0)}, project->id());
    EXPECT_EQ(collectionService().readCount(), before + 3);

    // A save of a rating alone leaves the answers.
    media[4]->setRating(3);
    view().save();
    drain();
    collections().collectionsOfActiveProject();
    EXPECT_EQ(collectionService().readCount(), before + 3);

    collectionService().create("New", project->id(), {});
    drain();
    EXPECT_EQ(collections().collectionsOfActiveProject().size(), 2u);
    lookups.collection(favourites->id());
    EXPECT_EQ(collectionService().readCount(), before + 5);

    // Deleting a media record can leave collections.
    view().deleteObject(media[0]);
    view().save();
    drain();
    EXPECT_TRUE(lookups.collectionIDs({id(1)}, project->id()).isEmpty());
    EXPECT_GT(collectionService().readCount(), before + 5);
}

TEST(CollectionChangeSets, WhichSavesTouchCollections) {
    struct Case {
        const char* what;
        ChangeSet changes;
        bool affects;
    };
    const QUuid a = QUuid::createUuid();
    ChangeSet collectionSaved;
    collectionSaved.entities["CollectionEntity"].updated.push_back({a, {"name"}});
    ChangeSet mediaDeleted;
    mediaDeleted.entities["MediaEntity"].deleted.push_back(a);
    ChangeSet ratingOnly;
    ratingOnly.entities["MediaEntity"].updated.push_back({a, {"rating"}});
    ChangeSet membership;
    membership.entities["MediaEntity"].updated.push_back({a, {"rating", "collections"}});
    ChangeSet tagOnly;
    tagOnly.entities["TagEntity"].inserted.push_back(a);
    ChangeSet listedButUnchanged;
    listedButUnchanged.entities["CollectionEntity"];
    listedButUnchanged.entities["MediaEntity"];
    const Case cases[] = {
        {"a collection saved", collectionSaved, true},
        {"a media record deleted", mediaDeleted, true},
        {"a rating", ratingOnly, false},
        {"a membership seen from the media", membership, true},
        {"a tag", tagOnly, false},
        {"entities listed without changes", listedButUnchanged, false},
        {"nothing", ChangeSet{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(CollectionLookups::affectsCollections(c.changes), c.affects) << c.what;
}

}  // namespace
}  // namespace vardel
