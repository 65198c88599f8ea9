// The toolbar's item table, arrangement, hiding, enabling and menus over a real window state.
#include "Vardel/window/views/tests/views_fixture.h"

#include "Vardel/app/toolbar_migration.h"
#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/window/collections_model.h"
#include "Vardel/window/selection_model.h"
#include "Vardel/window/views/project_toolbar_model.h"

namespace vardel::test {
namespace {

using ID = ToolbarItemID;

// Adds nothing to the fixture but a suite name. Tests that read window call makeModel() first.
class ToolbarModelTest : public ViewsFixture {};

// Both lists are compared in order, so a moved item fails like a missing one. The table has 13
// items and the default arrangement 9: quickLook, sort, trash and originalSize are known to the
// toolbar but have to be added by the user.
TEST_F(ToolbarModelTest, ItemsPlacementsAndDefaultArrangement) {
    std::vector<ID> order, navigation;
    for (const auto& spec : projectToolbarItems()) {
        order.push_back(spec.id);
        if (spec.navigation) navigation.push_back(spec.id);
    }
    EXPECT_EQ(order, (std::vector<ID>{ID::back, ID::quickLook, ID::sort, ID::trash, ID::originalSize, ID::layout,
                                      ID::rating, ID::colorLabel, ID::collections, ID::share, ID::exportItem, ID::more,
                                      ID::inspector}));
    EXPECT_EQ(navigation, (std::vector<ID>{ID::back, ID::quickLook, ID::sort}));
    EXPECT_EQ(defaultToolbarArrangement(), (std::vector<ID>{ID::back, ID::layout, ID::rating, ID::colorLabel, ID::collections,
                                                           ID::share, ID::exportItem, ID::more, ID::inspector}));
}

TEST_F(ToolbarModelTest, ArrangementPersistsAndTheMigrationAddsMissingItems) {
    // Nothing is saved yet, so loading falls back to the default.
    EXPECT_EQ(loadToolbarArrangement(settings()), defaultToolbarArrangement());
    // A saved order comes back exactly as it was, with trash, which the default lacks, and without
    // being filled up with the other items.
    saveToolbarArrangement(settings(), {ID::inspector, ID::back, ID::trash});
    EXPECT_EQ(loadToolbarArrangement(settings()), (std::vector<ID>{ID::inspector, ID::back, ID::trash}));

    // An arrangement saved before "collections" and "export" existed gets them at start-up.
    saveToolbarArrangement(settings(), {ID::back, ID::rating, ID::colorLabel, ID::share, ID::more});
    settings().setBool(toolbar_migration::redesignFlag, true);
    // Five saved items become seven. The new ones go beside their neighbours, collections after
    // colorLabel and exportItem after share, not at the end. Other items absent from the saved
    // list, such as layout and inspector, stay absent.
    runToolbarMigrations(settings());
    EXPECT_EQ(loadToolbarArrangement(settings()),
              (std::vector<ID>{ID::back, ID::rating, ID::colorLabel, ID::collections, ID::share, ID::exportItem, ID::more}));

    // Unknown and foreign ids are skipped; restoring defaults forgets the order.
    auto layout = settings().mapValue(toolbar_migration::configurationKey).value();
    // Written straight into the stored map, because saveToolbarArrangement() takes typed ids and
    // could not hold such texts. The repeated "more" counts once, at its first place, so five
    // texts load as two items.
    layout.insert(toolbar_migration::itemIdentifiersKey, QStringList{"more", "bogus", "section", "more", "back"});
    settings().setValue(toolbar_migration::configurationKey, layout);
    EXPECT_EQ(loadToolbarArrangement(settings()), (std::vector<ID>{ID::more, ID::back}));
    restoreDefaultToolbarArrangement(settings());
    EXPECT_EQ(loadToolbarArrangement(settings()), defaultToolbarArrangement());
}

TEST_F(ToolbarModelTest, HidingAndEnablingInLibraryViewerAndGenerateStates) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    makeModel();
    window->selection().setDisplayOrder({a->id(), b->id()});  // as the browser shows them
    // One state of the window: arrange leads to it from the common start, hidden is compared as a
    // whole set, and enabled covers just the five items that the loop asks about.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::set<ID> hidden;
        std::set<ID> enabled;  // of back, quickLook, trash, originalSize, share
    };
    // Hiding and enabling are separate answers: with nothing selected, quickLook and trash stay
    // visible but are disabled.
    const std::vector<Case> cases{
        {"library, nothing selected", [&] {},
         {ID::share, ID::exportItem, ID::rating, ID::colorLabel, ID::collections}, {}},
        {"library, two selected",
         [&] { window->selectMedia({a->id(), b->id()}); },
         {}, {ID::quickLook, ID::trash, ID::share}},
        {"viewer, one open",
         [&] {
             // The selection comes first, since openFirstSelected() takes its item from it.
             window->selectMedia({a->id()});
             window->openFirstSelected();
         },
         {ID::layout}, {ID::back, ID::trash, ID::originalSize, ID::share}},
        {"generate section", [&] { window->showSection(AppSection::generate); },
         {ID::back, ID::layout, ID::rating, ID::colorLabel, ID::collections, ID::share, ID::exportItem, ID::more}, {}},
    };
    for (const Case& c : cases) {
        // The cases share one window, so each starts from a closed viewer, an empty selection and
        // the library. Without this, the item opened in the viewer case would still be open in the
        // generate case.
        window->closeOpenMedia();
        window->selection().clearSelection();
        window->showSection(AppSection::library);
        c.arrange();
        const ToolbarLook look = toolbarLook(*window, false);
        std::set<ID> hidden = look.hidden;
        // section is taken out before comparing, so these cases say nothing about whether it is
        // hidden.
        hidden.erase(ID::section);
        EXPECT_EQ(hidden, c.hidden) << c.name;
        std::set<ID> enabled;
        for (ID id : {ID::back, ID::quickLook, ID::trash, ID::originalSize, ID::share})
            if (look.item(id).enabled) enabled.insert(id);
        EXPECT_EQ(enabled, c.enabled) << c.name;
        // Holds in all four states, also with two items selected or one open, where the export
        // item is visible.
        EXPECT_FALSE(look.exportItem.enabled) << c.name;
    }
}

TEST_F(ToolbarModelTest, TheCollectionsButtonIsFilledAndReadsInACollectionOnlyForOneTargetThatBelongsToOne) {
    auto a = mediaFile(project, "a.png");
    auto b = mediaFile(project, "b.png");
    auto c = mediaFile(project, "c.png");
    makeModel();
    window->selection().setDisplayOrder({a->id(), b->id(), c->id()});
    // The third file stays out of the collection and serves the cases that need an item in none.
    collectionService().create("Favourites", project->id(), {a->id(), b->id()});
    struct Case {
        const char* name;
        std::vector<QUuid> selected;
        bool filled;
    };
    // The fourth case is the telling one: both items belong to the collection, yet two targets
    // leave the button plain.
    const std::vector<Case> cases{
        {"nothing selected", {}, false},
        {"one item in a collection", {a->id()}, true},
        {"one item in none", {c->id()}, false},
        {"two items, both in the same collection", {a->id(), b->id()}, false},
        {"one item in a collection and one in none", {a->id(), c->id()}, false},
    };
    for (const Case& k : cases) {
        // The empty case never calls selectMedia(), so it depends on this call to have no
        // selection.
        window->selection().clearSelection();
        if (!k.selected.empty()) window->selectMedia(k.selected);
        const ToolbarLook all = toolbarLook(*window, false);
        // The reference points into all, which therefore has to stay in a variable for as long as
        // look is used.
        const ToolbarItemLook& look = all.collections;
        EXPECT_EQ(isSingleTargetInACollection(*window), k.filled) << k.name;
        EXPECT_EQ(look.symbol, k.filled ? "rectangle.stack.fill" : "rectangle.stack") << k.name;
        EXPECT_EQ(all.collectionsValue, k.filled ? QStringLiteral("In a collection") : QString()) << k.name;
        // Name and tooltip are the same in every case; membership is told only by the symbol and
        // by collectionsValue.
        EXPECT_EQ(look.accessibleName, "Add to Collection") << k.name;
        EXPECT_EQ(look.tooltip, "Add to Collection") << k.name;
    }

    // Joining a collection turns the one target's button filled at once.
    window->selection().clearSelection();
    window->selectMedia({c->id()});
    // Proves the plain state first, so that the filled symbol below can come only from joining the
    // collection. The selection is not touched in between.
    ASSERT_EQ(toolbarLook(*window, false).collections.symbol, "rectangle.stack");
    auto other = collectionService().create("Other", project->id(), {});
    ASSERT_TRUE(window->collections().addSelection(std::vector<QUuid>{c->id()}, other->id()));
    EXPECT_EQ(toolbarLook(*window, false).collections.symbol, "rectangle.stack.fill");
    EXPECT_EQ(toolbarLook(*window, false).collectionsValue, "In a collection");
}

TEST_F(ToolbarModelTest, TooltipsNameTheirKeys) {
    makeModel();
    const ToolbarLook look = toolbarLook(*window, false);
    EXPECT_EQ(look.back.tooltip, "Back (Alt+Left)");
    EXPECT_EQ(look.quickLook.tooltip, "Quick Look (Space)");
    EXPECT_EQ(look.exportItem.tooltip, "Export (Ctrl+Shift+E)");
    EXPECT_EQ(look.originalSize.tooltip, "Toggle Original Size (Ctrl+Alt+O)");
    // The panel's starting state is not fixed here, so the expected text is chosen from the
    // window. look keeps the tooltip from before the toggle, which lets the last check compare the
    // two.
    EXPECT_EQ(look.inspector.tooltip, window->isSidePanelShown() ? "Hide Inspector (Ctrl+Alt+0)" : "Show Inspector (Ctrl+Alt+0)");
    window->toggleSidePanel();
    EXPECT_NE(toolbarLook(*window, false).inspector.tooltip, look.inspector.tooltip);
}

// Each step back drops one path component: "a/b", then "a", then no subfolder at all. There back
// has nowhere to go and is disabled.
TEST_F(ToolbarModelTest, BackWalksUpTheFolders) {
    makeModel();
    window->showSubfolder(std::string("a/b"));
    EXPECT_TRUE(toolbarLook(*window, false).back.enabled);
    window->navigateBack();
    EXPECT_EQ(window->selectedSubfolder(), std::optional<std::string>("a"));
    window->navigateBack();
    EXPECT_FALSE(window->selectedSubfolder());
    EXPECT_FALSE(toolbarLook(*window, false).back.enabled);
}

TEST_F(ToolbarModelTest, MoreMenuSections) {
    using S = MoreSection;
    // Reduces each entry to its section and divider flag, so a changed title cannot fail the order
    // checks; the one title of interest is tested on its own.
    const auto sections = [](const MoreMenuInputs& in) {
        std::vector<std::pair<S, bool>> out;
        for (const auto& e : moreMenuEntries(in)) out.emplace_back(e.section, e.dividerBefore);
        return out;
    };
    // The default inputs leave only sorting. In all four menus the first entry has no divider and
    // each later one has.
    MoreMenuInputs nothing;
    EXPECT_EQ(sections(nothing), (std::vector<std::pair<S, bool>>{{S::sortBy, false}}));
    MoreMenuInputs folder = nothing;
    folder.hasSelectionOrFolder = true;
    EXPECT_EQ(sections(folder), (std::vector<std::pair<S, bool>>{{S::sortBy, false}, {S::trash, true}}));
    // Filled by position: a new or moved field in MoreMenuInputs would shift these flags, and with
    // so many bools in a row the compiler might not complain.
    MoreMenuInputs two{true, true, false, true, true, true, 2};
    EXPECT_EQ(sections(two), (std::vector<std::pair<S, bool>>{
                                 {S::quickLook, false}, {S::sortBy, true}, {S::saveAsView, true}, {S::compare, true}, {S::trash, true}}));
    // Index 3 is the compare entry in the list above, and its title takes the 2 from the last
    // input.
    EXPECT_EQ(moreMenuEntries(two)[3].title, "Compare 2 Items");
    // Trash had a divider in the two menus above but has none here, where it comes first: the
    // divider goes by position, not by section.
    MoreMenuInputs viewer{false, true, true, false, false, true, 1};
    EXPECT_EQ(sections(viewer), (std::vector<std::pair<S, bool>>{{S::trash, false}}));
}

TEST_F(ToolbarModelTest, SortRatingAndLabelRows) {
    auto rows = sortRows(MediaSortField::name, true);
    // Asserted rather than expected, because the lines below index into the rows and would read
    // past the end of a shorter list.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[2].title, "Name");
    EXPECT_EQ(rows[2].chevron, std::optional<std::string>("chevron.up"));
    EXPECT_EQ(rows[6].title, "Label");
    // Only the field in use carries an arrow, up for ascending and down for descending; row 0
    // stands for the others.
    EXPECT_FALSE(rows[0].chevron);
    EXPECT_EQ(sortRows(MediaSortField::name, false)[2].chevron, std::optional<std::string>("chevron.down"));

    // Row 0 is the one checked for a rating of 0, and the rest run downwards: row 1 has 5 stars
    // and row 5 has 1, with the singular name.
    const auto ratings = ratingRows(std::int16_t(0));
    ASSERT_EQ(ratings.size(), 6u);
    EXPECT_TRUE(ratings[0].checked);
    EXPECT_EQ(ratings[1].title, QString(5, QChar(0x2605)));
    EXPECT_EQ(ratings[1].accessibleName, "5 Stars");
    EXPECT_EQ(ratings[5].accessibleName, "1 Star");
    EXPECT_TRUE(ratings[1].dividerBefore);
    // No value means that the selection has different ratings, which is not the same as a rating
    // of 0: not even row 0 is checked.
    for (const auto& r : ratingRows(std::nullopt)) EXPECT_FALSE(r.checked) << "mixed ratings check a row";

    // The missing label alone does not decide it. These three calls differ only in their numbers,
    // and the one with 2 and 2 leaves the row unchecked.
    EXPECT_TRUE(labelNoneChecked(std::nullopt, 1, 0));
    EXPECT_FALSE(labelNoneChecked(std::nullopt, 2, 2)) << "red and yellow selected";
    EXPECT_TRUE(labelNoneChecked(std::nullopt, 3, 1));
    const auto labels = labelRows(ColorLabel::blue, false);
    ASSERT_EQ(labels.size(), 6u);
    EXPECT_EQ(labels[4].title, "Blue");
    EXPECT_TRUE(labels[4].checked);
    EXPECT_EQ(labelSymbol(ColorLabel::blue), "diamond.fill");
    EXPECT_EQ(labelSymbol(std::nullopt), "circle");
    // Without a label there is a symbol but no colour, so callers have to handle the empty result.
    EXPECT_FALSE(labelColor(std::nullopt));

    // The window's sort follows the rows' action.
    makeModel();
    // Choosing the same field again flips the direction. A new field does not inherit it:
    // dimensions comes up ascending although size was descending just before.
    window->sortBy(MediaSortField::name);
    EXPECT_TRUE(window->sortAscending());
    window->sortBy(MediaSortField::name);
    EXPECT_FALSE(window->sortAscending());
    window->sortBy(MediaSortField::size);
    EXPECT_FALSE(window->sortAscending());
    window->sortBy(MediaSortField::dimensions);
    EXPECT_TRUE(window->sortAscending());
}

}  // namespace
}  // namespace vardel::test
