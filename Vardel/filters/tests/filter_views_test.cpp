// The Filters panel, the no-results view, the inspector's tab bar and the inspector column on the
// offscreen platform over a real store, with screenshots in light and dark.
#include "Vardel/components/collapsible_section.h"
#include "Vardel/components/panels.h"
#include "Vardel/components/pickers.h"
#include "Vardel/support/testing/component_test_support.h"
#include "Vardel/filters/filter_panel_view_model.h"
#include "Vardel/filters/tests/filters_fixture.h"
#include "Vardel/filters/views/filter_controls.h"
#include "Vardel/filters/views/filter_panel_view.h"
#include "Vardel/filters/views/inspector_tab_bar.h"
#include "Vardel/filters/views/no_results_view.h"
#include "Vardel/filters/views/project_inspector_view.h"
#include "Vardel/inspector/views/duplicates_panel_view.h"
#include "Vardel/inspector/views/media_metadata_view.h"
#include "Vardel/window/selection_model.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace vardel::test {
namespace {

using component_test::saveLightAndDark;

// The tests work in both directions: they change the window's state and read the widgets, or click
// a widget and read the window's state. Between the two steps they mostly call settleView(),
// because the views may follow a change only in a later turn of the event loop.
class FilterViewsTest : public FiltersFixture {
public:
    // Runs four short rounds instead of one, so that work which posts more work is followed too.
    // It does not wait for a background load to end; the tests pump on isLoadingCounts() for that.
    void settleView() {
        for (int i = 0; i < 4; ++i) {
            drain();
            QTest::qWait(5);
        }
    }
    void shoot(QWidget& widget, const QString& name) { saveLightAndDark(widget, name, [this] { settleView(); }); }
    // Seven platforms with 7 down to 1 items, two models, tags and labels.
    void library() {
        // Counts across all platforms and ends at 28 (7 + 6 + ... + 1), so the other values are
        // spread independently of the platform. Each model gets 14 records, 10 records have no
        // label, and ratings 0 to 3 occur five times each, 4 and 5 four times each.
        int n = 0;
        for (int p = 1; p <= 7; ++p)
            for (int i = 0; i < 8 - p; ++i) {
                auto m = media("p" + std::to_string(p) + "-" + std::to_string(i) + ".png",
                               {.rating = static_cast<std::int16_t>(n % 6), .label = n % 3 ? std::optional<std::string>("red") : std::nullopt,
                                .platform = "Platform " + std::to_string(p), .model = n % 2 ? "sdxl" : "flux 2",
                                .sampler = "euler"});
                // Tags the records with n = 0, 4, ... 24, which makes seven.
                if (n % 4 == 0) m->addTagsObject(sky());
                ++n;
            }
        view().save();
        drain();
    }
    // Creates the tag on first use and then hands out the same record. Calling tag("sky") for each
    // item would insert a new record of that name every time.
    std::shared_ptr<TagEntity> sky() {
        if (!skyTag) skyTag = tag("sky");
        return skyTag;
    }
    // Returns a panel whose first counts are loaded and shown. The wait uses EXPECT because
    // googletest's ASSERT macros cannot be used in a function that returns a value; after a
    // timeout the panel is still returned and the test goes on.
    std::unique_ptr<FilterPanelView> makePanel() {
        auto panel = std::make_unique<FilterPanelView>(*window, project, settings(), clock);
        panel->resize(320, 900);
        panel->show();
        EXPECT_TRUE(pumpUntil([&] { return !panel->model().isLoadingCounts(); }));
        settle();
        panel->refresh();
        settleView();
        return panel;
    }
    static QStringList labels(const std::vector<FilterCheckboxRow*>& rows) {
        QStringList out;
        for (auto* r : rows) out << r->label();
        return out;
    }
    // Null until sky() is first called. Googletest builds a new fixture object for each test, so
    // the record is not carried from one test to the next.
    std::shared_ptr<TagEntity> skyTag;
};

TEST_F(FilterViewsTest, LongListsShowTheTopFiveAndTheSelectedOnes) {
    library();
    MediaFilterState filter;
    // Platform 7 has a single item and so the lowest count. It can be listed only because it is
    // selected, while Platform 6 with two items must be left out.
    filter.platforms = {"Platform 7"};
    window->setFilterState(filter);
    auto panel = makePanel();
    const QString platform = QStringLiteral("Platform");
    EXPECT_EQ(labels(panel->rows(platform)), (QStringList{"Platform 1", "Platform 2", "Platform 3", "Platform 4",
                                                          "Platform 5", "Platform 7"}));
    // The button's number is that of all values, 7, and not of the ones still hidden.
    QAbstractButton* more = panel->showAllButton(platform);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->text(), "Show All 7");
    QTest::mouseClick(more, Qt::LeftButton);
    settleView();
    EXPECT_EQ(panel->rows(platform).size(), 7u);
    EXPECT_EQ(panel->showAllButton(platform)->text(), "Show Fewer");
    // The count sits at the end of every row; the selected one is not dimmed.
    EXPECT_EQ(panel->rows(platform).front()->count(), 7);
    // The last row is Platform 7. isDimmed() needs a count of zero or less and an unselected row.
    EXPECT_FALSE(panel->rows(platform).back()->isDimmed());
    shoot(*panel, "filter-panel-active");

    // Two models: no button.
    EXPECT_EQ(panel->showAllButton(QStringLiteral("Model")), nullptr);
    // Both models have 14 items, so this order does not come from a difference in their counts.
    EXPECT_EQ(labels(panel->rows(QStringLiteral("Model"))), (QStringList{"flux 2", "sdxl"}));

    // A click on a row toggles its value in the window's filter.
    QTest::mouseClick(panel->rows(QStringLiteral("Model")).front(), Qt::LeftButton);
    settleView();
    EXPECT_EQ(window->filterState().models, std::set<std::string>{"flux 2"});
    // The section counts its own selected values: one model, with the platform still selected in
    // the same filter.
    EXPECT_EQ(panel->section(QStringLiteral("Model"))->count(), 1);
}

TEST_F(FilterViewsTest, StarsAndUpAndTheRatingCaption) {
    library();
    auto panel = makePanel();
    ASSERT_EQ(panel->stars().size(), 5u);
    // With no rating in the filter no star is filled.
    for (auto* star : panel->stars()) EXPECT_FALSE(star->isFilled());
    EXPECT_FALSE(panel->andUpChip()->isOn());

    // "& up" without a rating only changes the mode.
    QTest::mouseClick(panel->andUpChip(), Qt::LeftButton);
    settleView();
    EXPECT_TRUE(panel->andUpChip()->isOn());
    // The mode belongs to the panel and not to the filter, so the window's state still equals a
    // default one.
    EXPECT_EQ(window->filterState(), MediaFilterState{});
    EXPECT_TRUE(panel->stars()[1]->accessibleName().startsWith("2 stars and up, "));
    const auto& counts = panel->model().optionCounts();
    // The stars are indexed from 0 but atLeast is read by rating, so stars()[1] goes with at(2).
    // The number is taken from the model; in library() 18 records have 2 stars or more (5 + 5 + 4
    // + 4).
    EXPECT_EQ(panel->stars()[1]->accessibleName(),
              filter_panel_texts::countedTitle("2 stars and up", counts.atLeast.at(2)));

    QTest::mouseClick(panel->stars()[1], Qt::LeftButton);
    settleView();
    // With "& up" on, the click sets a lower bound instead of an exact rating.
    EXPECT_EQ(window->filterState().minimumRating, 2);
    EXPECT_TRUE(panel->stars()[0]->isFilled() && panel->stars()[1]->isFilled() && !panel->stars()[2]->isFilled());
    EXPECT_EQ(panel->stars()[1]->accessibleDescription(), "checked");

    // Exact ratings from a stored state: the highest is the chosen star and the caption lists them.
    MediaFilterState stored;
    // Leaves minimumRating at its default, so the state holds exact ratings only and the chip must
    // go off again.
    stored.ratings = {2, 5};
    stored.includeUnrated = true;
    window->setFilterState(stored);
    settleView();
    // The highest rating is 5, so stars 3 and 4 are filled too although the filter does not name
    // them.
    for (auto* star : panel->stars()) EXPECT_TRUE(star->isFilled());
    EXPECT_FALSE(panel->andUpChip()->isOn());
    ASSERT_NE(panel->ratingCaption(), nullptr);
    EXPECT_EQ(panel->ratingCaption()->text(), "Matching 2 and 5 stars");
    // Two exact ratings together with the unrated option give 2 here, not 3.
    EXPECT_EQ(panel->section(QStringLiteral("Rating"))->count(), 2);
}

TEST_F(FilterViewsTest, CustomDatesAndClearAll) {
    library();
    auto panel = makePanel();
    // isHidden() reads the widget's own hidden flag. isVisible() would also be false when only a
    // parent is hidden, such as the body of a closed section.
    EXPECT_TRUE(panel->clearAllButton()->isHidden());
    panel->section(QStringLiteral("Date"))->setExpanded(true);

    panel->model().setDateRange(DateRangeOption::custom);
    settleView();
    EXPECT_TRUE(panel->showsCustomRange());
    EXPECT_FALSE(panel->fromCheck()->isChecked());
    EXPECT_TRUE(panel->fromPicker()->isHidden());
    // An unbounded custom range is no date condition: the section counts it, the header does not.
    EXPECT_EQ(panel->section(QStringLiteral("Date"))->count(), 1);
    EXPECT_EQ(panel->header()->badge()->count(), 0);
    EXPECT_TRUE(panel->clearAllButton()->isHidden());

    // Ticking the box creates the bound at today's midnight, so the whole of today falls inside
    // the range.
    panel->fromCheck()->click();
    settleView();
    ASSERT_TRUE(window->filterState().customDateFrom.has_value());
    EXPECT_EQ(window->filterState().customDateFrom->date(), QDate::currentDate());
    EXPECT_EQ(window->filterState().customDateFrom->time(), QTime(0, 0));
    EXPECT_FALSE(panel->fromPicker()->isHidden());
    EXPECT_EQ(panel->fromPicker()->date(), QDate::currentDate());
    // Changing the picker's date writes through to the filter; no separate confirmation is needed.
    panel->fromPicker()->setDate(QDate(2024, 3, 9));
    settleView();
    EXPECT_EQ(window->filterState().customDateFrom->date(), QDate(2024, 3, 9));
    EXPECT_FALSE(panel->clearAllButton()->isHidden());
    shoot(*panel, "filter-panel-custom-dates");

    // Leaving the custom range drops its bounds. When it is chosen again the box is unticked and 9
    // March 2024 does not come back.
    panel->model().setDateRange(DateRangeOption::today);
    settleView();
    EXPECT_FALSE(panel->showsCustomRange());
    EXPECT_FALSE(window->filterState().customDateFrom.has_value());
    panel->model().setDateRange(DateRangeOption::custom);
    settleView();
    EXPECT_FALSE(panel->fromCheck()->isChecked());

    // Search text alone shows "Clear All", which clears it and the filter.
    window->setFilterState(MediaFilterState{});
    window->setSearchText("fox");
    settleView();
    EXPECT_FALSE(panel->clearAllButton()->isHidden());
    // A narrowed query can be saved as a view.
    ASSERT_TRUE(window->isQueryNarrowed());
    EXPECT_FALSE(panel->saveAsViewButton()->isHidden());
    QTest::mouseClick(panel->saveAsViewButton(), Qt::LeftButton);
    // The click itself sets the prompt in the window, so it is read without settleView().
    EXPECT_TRUE(window->savedViewPrompt().has_value());
    QTest::mouseClick(panel->clearAllButton(), Qt::LeftButton);
    settleView();
    EXPECT_EQ(window->searchText(), "");
    EXPECT_TRUE(panel->clearAllButton()->isHidden());
    EXPECT_TRUE(panel->saveAsViewButton()->isHidden());
}

TEST_F(FilterViewsTest, ClosedSectionsAreRememberedByTheNextPanel) {
    library();
    {
        // The inner scope destroys this panel before the next one is built, so the closed state
        // can reach the second panel only through the settings.
        auto panel = makePanel();
        EXPECT_TRUE(panel->section(QStringLiteral("Model"))->isExpanded());
        // The Tags section starts closed even though library() tags seven records.
        EXPECT_FALSE(panel->section(QStringLiteral("Tags"))->isExpanded());
        QTest::mouseClick(panel->section(QStringLiteral("Model"))->headerButton(), Qt::LeftButton);
        settleView();
        EXPECT_FALSE(panel->section(QStringLiteral("Model"))->isExpanded());
    }
    EXPECT_EQ(settings().boolValue(QStringLiteral("filter.section.model.expanded")), false);
    auto next = makePanel();
    CollapsibleSection* model = next->section(QStringLiteral("Model"));
    EXPECT_FALSE(model->isExpanded());
    // A closed section shows a summary in place of its rows.
    EXPECT_TRUE(model->showsSummary());
    shoot(*next, "filter-panel-counts");
}

TEST_F(FilterViewsTest, LoadingUntilTheFirstCounts) {
    library();
    // Declared before the panel so that it is destroyed after it; the query below holds a
    // reference to it.
    Gate gate;
    // Built by hand, because makePanel() waits for the counts to load and they cannot load while
    // the gate is closed.
    FilterPanelView panel(*window, project, settings(), clock);
    // Set before show(), so that the first load is the one that stops at the gate.
    panel.model().setTagCountsQuery([&](const QUuid&) {
        gate.wait();
        return TagCounts{};
    });
    panel.resize(320, 500);
    panel.show();
    // This wait processes no events and gives up after ten seconds. The query therefore has to run
    // on another thread; on this one, gate.wait() would block the test itself.
    ASSERT_TRUE(gate.awaitStart());
    settleView();
    EXPECT_TRUE(panel.isShowingLoading());
    shoot(panel, "filter-panel-loading");
    // Lets one query pass, and only after the loading state has been checked and captured.
    gate.release();
    ASSERT_TRUE(pumpUntil([&] { return !panel.model().isLoadingCounts(); }));
    settleView();
    EXPECT_FALSE(panel.isShowingLoading());
}

TEST_F(FilterViewsTest, NoResultsOffersTheWayOut) {
    struct Case {
        std::string searchText;
        QString message;
        bool offersClearSearch;
    };
    // A single space is a search text too: it is quoted as typed and offers the search button.
    // Only the empty text leads to the message about filters.
    const std::vector<Case> cases{
        {"cat", "No results for 'cat'", true},
        {" ", "No results for ' '", true},
        {"", "No items match the current filters", false},
    };
    for (const auto& c : cases) {
        // Fresh counters for each case, so that a click must run its own callback exactly once and
        // the other not at all.
        int searches = 0, filters = 0;
        NoResultsView view(c.searchText, [&] { ++searches; }, [&] { ++filters; });
        view.resize(480, 320);
        view.show();
        EXPECT_EQ(view.message()->text(), c.message);
        EXPECT_EQ(view.clearSearchButton()->isHidden(), !c.offersClearSearch);
        EXPECT_EQ(view.clearFiltersButton()->isHidden(), c.offersClearSearch);
        QTest::mouseClick(c.offersClearSearch ? view.clearSearchButton() : view.clearFiltersButton(), Qt::LeftButton);
        EXPECT_EQ(searches, c.offersClearSearch ? 1 : 0);
        EXPECT_EQ(filters, c.offersClearSearch ? 0 : 1);
        if (c.searchText == "cat") shoot(view, "no-results-search");
    }
}

TEST_F(FilterViewsTest, TabBarBadgesAndSelection) {
    std::vector<SidePanel> picked;
    // The bar reports a click through the callback alone. The tests of what the window then does
    // are in the inspector test below.
    InspectorTabBar bar(*window, {SidePanel::filters, SidePanel::duplicates, SidePanel::metadata}, SidePanel::duplicates,
                        [&](SidePanel p) { picked.push_back(p); });
    bar.resize(320, 52);
    bar.show();
    // Every panel in allSidePanels needs a tab in the list given to this bar, since the result of
    // tabButton() is dereferenced at once.
    for (SidePanel p : allSidePanels) EXPECT_EQ(bar.tabButton(p)->badge().kind, InspectorTabBadge::Kind::none);
    EXPECT_EQ(bar.tabButton(SidePanel::filters)->accessibleName(), "Filters");
    EXPECT_EQ(bar.tabButton(SidePanel::duplicates)->accessibleName(), "Duplicates");
    // The keys the window's menu binds, in the desktop's notation.
    EXPECT_EQ(bar.tabButton(SidePanel::filters)->toolTip(), "Filters (Ctrl+Alt+F)");
    EXPECT_EQ(bar.tabButton(SidePanel::duplicates)->toolTip(), "Duplicates (Ctrl+Shift+D)");
    EXPECT_EQ(bar.tabButton(SidePanel::metadata)->toolTip(), "Metadata (Ctrl+Alt+I)");

    MediaFilterState filter;
    filter.platforms = {"ComfyUI"};
    filter.models = {"sdxl"};
    filter.includeUnrated = true;
    window->setFilterState(filter);
    window->setDuplicateGroupCount(1);
    settleView();
    // One platform, one model and the unrated option make 3.
    EXPECT_EQ(bar.tabButton(SidePanel::filters)->badge(), (InspectorTabBadge{InspectorTabBadge::Kind::count, 3}));
    EXPECT_EQ(bar.tabButton(SidePanel::filters)->accessibleName(), "Filters, 3 active");
    // Duplicates get a dot without a number; the number of groups is given only in the accessible
    // name, with a singular for 1.
    EXPECT_EQ(bar.tabButton(SidePanel::duplicates)->badge().kind, InspectorTabBadge::Kind::dot);
    EXPECT_EQ(bar.tabButton(SidePanel::duplicates)->accessibleName(), "Duplicates, 1 group");
    window->setDuplicateGroupCount(2);
    settleView();
    EXPECT_EQ(bar.tabButton(SidePanel::duplicates)->accessibleName(), "Duplicates, 2 groups");
    // The badges stay inside their tab.
    for (SidePanel p : {SidePanel::filters, SidePanel::duplicates}) {
        // Compared with the tab's rect(), so both are in the tab's own coordinates, which start at
        // 0, 0.
        const QRectF badge = bar.tabButton(p)->badgeRect();
        EXPECT_TRUE(QRectF(bar.tabButton(p)->rect()).contains(badge)) << static_cast<int>(p);
    }
    shoot(bar, "inspector-tab-bar-badges");

    // Clicking the selected tab still asks for it.
    QTest::mouseClick(bar.tabButton(SidePanel::duplicates), Qt::LeftButton);
    // The bar was built with Duplicates selected, so the click before this one was on the selected
    // tab and must be reported as well.
    QTest::mouseClick(bar.tabButton(SidePanel::filters), Qt::LeftButton);
    EXPECT_EQ(picked, (std::vector<SidePanel>{SidePanel::duplicates, SidePanel::filters}));
}

TEST_F(FilterViewsTest, InspectorShowsTheWindowsPanel) {
    library();
    // Set before the inspector exists, so the inspector has to read the window's present state and
    // not only follow its changes.
    window->showSidePanel(SidePanel::duplicates);
    ProjectInspectorView inspector(*window, *container, nullptr, nullptr);
    inspector.resize(320, 700);
    inspector.show();
    settleView();
    EXPECT_EQ(inspector.shownPanel(), SidePanel::duplicates);
    // Compares addresses: the shown content must be the inspector's own duplicates view. The cast
    // gives both sides the same pointer type.
    EXPECT_EQ(inspector.shownContent(), static_cast<QWidget*>(inspector.duplicates()));

    QTest::mouseClick(inspector.tabBar().tabButton(SidePanel::filters), Qt::LeftButton);
    settleView();
    // The click goes through the window: its active panel changes, and the inspector shows the
    // content that belongs to it.
    EXPECT_EQ(window->activePanel(), SidePanel::filters);
    EXPECT_EQ(inspector.shownContent(), static_cast<QWidget*>(inspector.filters()));
    EXPECT_TRUE(inspector.tabBar().tabButton(SidePanel::filters)->isSelected());
    // Waits for the counts in the same way as makePanel(), so that the screenshot does not catch
    // the loading state.
    ASSERT_TRUE(pumpUntil([&] { return !inspector.filters()->model().isLoadingCounts(); }));
    settle();
    settleView();
    shoot(inspector, "project-inspector-filters");

    // While the generate section shows, the strip keeps the project's last panel selected.
    window->showSection(AppSection::generate);
    settleView();
    // The window reports no visible panel here, while the inspector must still answer with
    // Filters.
    ASSERT_FALSE(window->visibleSidePanel().has_value());
    EXPECT_EQ(inspector.shownPanel(), SidePanel::filters);
    EXPECT_TRUE(inspector.tabBar().tabButton(SidePanel::filters)->isSelected());
    window->showSection(AppSection::library);
    settleView();

    // Metadata without a selection says so; a selected record brings the editor.
    QTest::mouseClick(inspector.tabBar().tabButton(SidePanel::metadata), Qt::LeftButton);
    settleView();
    EXPECT_EQ(inspector.shownContent(), inspector.noSelection());
    // The empty braces keep the defaults of Facets: rating 0, platform ComfyUI and type image. The
    // record is saved before it is selected.
    auto record = media("open.png", {});
    view().save();
    window->selection().select(record->id(), record);
    settleView();
    EXPECT_EQ(inspector.shownContent(), static_cast<QWidget*>(inspector.metadata()));
}

}  // namespace
}  // namespace vardel::test
