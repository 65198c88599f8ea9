// The filter panel's counts on a real store file: the counting rules of every facet, tags whose
// names differ only in case, the model's option lists, its recounts after saves and the newest
// result winning.
#include "Vardel/filters/filter_option_counts.h"
#include "Vardel/filters/filter_panel_view_model.h"
#include "Vardel/filters/tests/filters_fixture.h"

namespace vardel::test {
namespace {

class FilterCountsTest : public FiltersFixture {
public:
    FilterOptionCounts countNow() {
        auto context = store().newBackgroundContext();
        return filter_counts::countOptions(*context, project->id());
    }
    TagCounts tagsNow() {
        auto context = store().newBackgroundContext();
        return filter_counts::countTags(*context, project->id());
    }
    std::unique_ptr<FilterPanelViewModel> attachedModel() {
        drain();  // the saves of the set-up reach the feed before the model listens
        auto model = std::make_unique<FilterPanelViewModel>(clock);
        model->attach(*window, project);
        EXPECT_TRUE(pumpUntil([&] { return !model->isLoadingCounts(); }));
        settle();
        return model;
    }
};

TEST_F(FilterCountsTest, EveryFacetIsCountedByItsRules) {
    media("a.png", {.rating = 3, .label = "red", .model = "sdxl", .sampler = "euler"});
    media("b.png", {.rating = 0, .label = "", .platform = "", .sampler = "euler"});
    media("c.mp4", {.rating = -1, .label = "orange", .platform = "A1111", .model = "flux", .type = "video"});
    media("d.png", {.rating = 7, .model = "sdxl", .sampler = ""});
    media("e.png", {.rating = 5, .label = "red", .platform = "A1111", .type = std::nullopt});
    auto other = makeProject("Elsewhere");
    auto stranger = newMedia(other, "f.png");
    stranger->setRating(4);
    view().save();
    // A rating the store holds as text is no number.
    store().openConnection()->execute("UPDATE media SET rating = 'high' WHERE relativePath = 'e.png';");

    FilterOptionCounts expected;
    expected.mediaTypes = {{"image", 3}, {"video", 1}};
    expected.ratings = {{3, 1}, {5, 1}};
    expected.atLeast = {{1, 2}, {2, 2}, {3, 2}, {4, 1}, {5, 1}};
    expected.unrated = 3;  // 0, -1 and the text
    expected.noLabel = 2;  // "" and none
    expected.colorLabels = {{"orange", 1}, {"red", 2}};
    expected.platforms = {{"", 1}, {"A1111", 2}, {"ComfyUI", 2}};
    expected.models = {{"flux", 1}, {"sdxl", 2}};
    expected.samplers = {{"", 1}, {"euler", 2}};
    EXPECT_EQ(countNow(), expected);

    // A project without media, and one that does not exist, count nothing.
    auto context = store().newBackgroundContext();
    EXPECT_EQ(filter_counts::countOptions(*context, makeProject("Empty")->id()), FilterOptionCounts{});
    EXPECT_EQ(filter_counts::countOptions(*context, QUuid::createUuid()), FilterOptionCounts{});
}

TEST_F(FilterCountsTest, TagsDifferingOnlyInCaseCountEveryItemWithAnySpelling) {
    auto a = media("a.png", {});
    auto b = media("b.png", {});
    auto c = media("c.png", {});
    auto d = media("d.png", {});
    auto e = media("e.png", {});
    auto upper = tag("Cat"), lower = tag("cat"), shout = tag("CAT"), dog = tag("dog");
    // Full case folding makes these one name; a lower-casing of ASCII letters would not.
    auto street = tag("Straße"), shouted = tag("STRASSE");
    a->addTagsObject(upper);
    a->addTagsObject(shout);
    b->addTagsObject(lower);
    b->addTagsObject(dog);
    c->addTagsObject(shout);
    d->addTagsObject(street);
    e->addTagsObject(shouted);
    auto stranger = newMedia(makeProject("Elsewhere"), "x.png");
    stranger->addTagsObject(dog);
    view().save();

    const TagCounts expected{{"CAT", 3}, {"Cat", 3}, {"STRASSE", 2}, {"Straße", 2}, {"cat", 3}, {"dog", 1}};
    EXPECT_EQ(tagsNow(), expected);
    // Counted tag by tag (the way around a failed grouped read) the answer is the same.
    auto context = store().newBackgroundContext();
    EXPECT_EQ(filter_counts::countTagsOneByOne(filter_counts::tagNames(*context, project->id()), *context,
                                               project->id()),
              expected);
    // On the window's context with an unsaved edit the saved tags are counted.
    a->setRating(2);
    ASSERT_TRUE(view().hasChanges());
    EXPECT_EQ(filter_counts::countTags(view(), project->id()), expected);
}

TEST_F(FilterCountsTest, OptionListsHoldPresentAndSelectedValues) {
    media("a.png", {.platform = "ComfyUI", .model = "model 10"});
    media("b.png", {.platform = "", .model = "model 2"});
    media("c.png", {.platform = "A1111", .model = "Model 3"});
    auto tagged = media("d.png", {});
    tagged->addTagsObject(tag("cat"));
    view().save();
    MediaFilterState filter;
    filter.platforms = {"Gone", "ComfyUI"};
    filter.tagNames = {"CAT", "bird"};
    window->setFilterState(filter);
    auto model = attachedModel();

    // The empty platform is counted but never listed; a selected one that left the project stays.
    EXPECT_EQ(model->optionCounts().platforms.at(""), 1);
    EXPECT_EQ(model->availablePlatforms(), (std::vector<std::string>{"A1111", "ComfyUI"}));
    EXPECT_EQ(model->platformOptions(), (std::vector<std::string>{"A1111", "ComfyUI", "Gone"}));
    EXPECT_EQ(model->modelOptions(), (std::vector<std::string>{"model 2", "Model 3", "model 10"}));
    // A selected CAT is matched by the present cat; bird is added.
    EXPECT_EQ(model->tagOptions(), (std::vector<std::string>{"bird", "cat"}));
    EXPECT_EQ(model->mediaTypeOptions(), std::vector<MediaKind>{MediaKind::image});
    filter.mediaTypes = {"audio"};
    window->setFilterState(filter);
    EXPECT_EQ(model->mediaTypeOptions(), (std::vector<MediaKind>{MediaKind::image, MediaKind::audio}));

    // Equal counts fall back to the file-manager order; higher counts come first.
    const std::map<std::string, std::int64_t> counts{{"b 10", 2}, {"b 2", 2}, {"a", 1}};
    EXPECT_TRUE(FilterPanelViewModel::orderedByCount("b 2", "b 10", counts));
    EXPECT_FALSE(FilterPanelViewModel::orderedByCount("b 10", "b 2", counts));
    EXPECT_TRUE(FilterPanelViewModel::orderedByCount("b 10", "a", counts));
    EXPECT_TRUE(FilterPanelViewModel::orderedByCount("a", "missing", counts));
}

TEST_F(FilterCountsTest, SavesWithinTheQuietPeriodRecountOnce) {
    auto a = media("a.png", {.rating = 1});
    auto b = media("b.png", {.rating = 2});
    view().save();
    auto model = attachedModel();
    const int options = model->countsGeneration();
    const int tags = model->tagCountsGeneration();

    // A rating save reaches the model when the feed's 200 ms pass; a second save 250 ms after the
    // first restarts the 300 ms wait, and one recount of the options follows.
    a->setRating(4);
    saveAndDeliver();
    advance(250);
    b->setRating(5);
    saveAndDeliver();
    advance(200 + 299);
    EXPECT_EQ(model->countsGeneration(), options);
    advance(1);
    EXPECT_EQ(model->countsGeneration(), options + 1);
    settle();
    EXPECT_EQ(model->optionCounts().ratings, (std::map<int, std::int64_t>{{4, 1}, {5, 1}}));
    EXPECT_EQ(model->tagCountsGeneration(), tags);

    // A tag change recounts both, once.
    a->addTagsObject(tag("sky"));
    saveAndDeliver();
    advance(200 + 300);
    EXPECT_EQ(model->countsGeneration(), options + 2);
    EXPECT_EQ(model->tagCountsGeneration(), tags + 1);
    settle();
    EXPECT_EQ(model->optionCounts().tags, (TagCounts{{"sky", 1}}));
    EXPECT_EQ(model->availableTags(), std::vector<std::string>{"sky"});
}

TEST_F(FilterCountsTest, OnlyTheNewestRequestIsApplied) {
    media("a.png", {.platform = "ComfyUI"});
    view().save();
    Gate gate;
    FilterOptionCounts stale;
    stale.platforms = {{"stale", 1}};
    drain();
    auto model = std::make_unique<FilterPanelViewModel>(clock);
    model->setOptionCountsQuery([&](const QUuid&) {
        gate.wait();
        return stale;
    });
    model->setTagCountsQuery([](const QUuid&) { return TagCounts{}; });
    model->attach(*window, project);
    ASSERT_TRUE(gate.awaitStart());
    drain();
    const int running = model->countsGeneration();

    // A result of an older generation changes nothing and does not end the loading.
    model->applyOptionCounts(stale, running - 1);
    EXPECT_TRUE(model->isLoadingCounts());
    EXPECT_TRUE(model->optionCounts().platforms.empty());

    // A count on the window's context overtakes the running one, whose result is then dropped.
    model->refreshOptionCountsNow();
    EXPECT_TRUE(pumpUntil([&] { return !model->isLoadingCounts(); }));  // the tag count is in by then
    EXPECT_EQ(model->optionCounts().platforms, (std::map<std::string, std::int64_t>{{"ComfyUI", 1}}));
    gate.release();
    ASSERT_TRUE(pumpUntil([&] { return !model->isCounting(); }));
    settle();
    EXPECT_EQ(model->optionCounts().platforms, (std::map<std::string, std::int64_t>{{"ComfyUI", 1}}));
    EXPECT_EQ(model->synchronousCountRefreshes(), 1);
}

TEST_F(FilterCountsTest, EditsWriteTheWindowsFilterOnce) {
    auto model = attachedModel();
    int writes = 0;
    QObject::connect(window.get(), &ProjectWindowState::changed, [&] { ++writes; });
    const auto filter = [&] { return window->filterState(); };

    // Ratings are one choice: exact, or a minimum.
    struct Step {
        std::function<void()> edit;
        std::set<std::int64_t> ratings;
        std::optional<std::int64_t> minimum;
    };
    const std::vector<Step> steps{
        {[&] { model->toggleRating(4, false); }, {4}, std::nullopt},
        {[&] { model->toggleRating(4, false); }, {}, std::nullopt},
        {[&] { model->toggleRating(2, true); }, {}, 2},
        {[&] { model->setIncludesHigherRatings(false); }, {2}, std::nullopt},
        {[&] { model->setIncludesHigherRatings(true); }, {}, 2},
        {[&] { model->toggleRating(2, true); }, {}, std::nullopt},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].edit();
        EXPECT_EQ(filter().ratings, steps[i].ratings) << i;
        EXPECT_EQ(filter().minimumRating, steps[i].minimum) << i;
    }
    writes = 0;
    model->setIncludesHigherRatings(true);  // no rating chosen: nothing to write
    EXPECT_EQ(writes, 0);

    // A date range is one write, and any range but a custom one drops the custom bounds.
    window->setFilterState(MediaFilterState{});
    const int perWrite = std::exchange(writes, 0);
    model->setDateRange(DateRangeOption::custom);
    model->setCustomDateFrom(QDateTime::currentDateTime());
    EXPECT_EQ(filter().customDateFrom->time(), QTime(0, 0));
    writes = 0;
    model->setDateRange(DateRangeOption::custom);
    EXPECT_EQ(writes, perWrite);
    EXPECT_TRUE(filter().customDateFrom.has_value());
    writes = 0;
    model->setDateRange(DateRangeOption::today);
    EXPECT_EQ(writes, perWrite);
    EXPECT_EQ(filter().dateRange, DateRangeOption::today);
    EXPECT_FALSE(filter().customDateFrom || filter().customDateTo);

    // Tags toggle ignoring case; other facets exactly.
    MediaFilterState tagged;
    tagged.tagNames = {"Cat", "CAT", "dog"};
    window->setFilterState(tagged);
    model->toggleTag("cat");
    EXPECT_EQ(filter().tagNames, std::set<std::string>{"dog"});
    model->toggleTag("cat");
    EXPECT_EQ(filter().tagNames, (std::set<std::string>{"cat", "dog"}));
    model->toggle("ComfyUI", FilterPanelViewModel::Facet::platforms);
    model->toggle("comfyui", FilterPanelViewModel::Facet::platforms);
    EXPECT_EQ(filter().platforms, (std::set<std::string>{"ComfyUI", "comfyui"}));
    model->toggleNoLabel();
    model->toggleUnrated();
    EXPECT_TRUE(filter().includeNoLabel && filter().includeUnrated);

    window->setSearchText("sky");
    model->clearAll();
    EXPECT_EQ(window->searchText(), "");
    EXPECT_EQ(filter(), MediaFilterState{});
}

}  // namespace
}  // namespace vardel::test
