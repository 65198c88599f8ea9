/*
 * Checks that media filters, predicates, sort orders and text folding give the expected results.
 * The fixture builds a table of 400 records once for its suite; a test turns a filter state into a
 * predicate, runs it through SQL and through in-memory evaluation, and demands the same ids from
 * both. Agreement alone could hide a shared mistake, so other tests count with hand-written rules
 * or expect fixed numbers. Dates are judged against a fixed clock, and the fixture's store is
 * shared, so its tests only read from it. The plain tests at the end cover JSON, enums and folding
 * without that table.
 */
#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/support/color_label.h"
#include "Vardel/browsing/media_filter_state.h"
#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"
#include "Vardel/support/text_folding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

using namespace vardel;

namespace {
namespace media_filter_test {

// Must stay above fixedClock, which uses it while the globals are built in order of definition.
const QTimeZone berlin("Europe/Berlin");
// Friday 15 March 2024, 15:30 in Berlin.
const FilterClock fixedClock{QDateTime(QDate(2024, 3, 15), QTime(15, 30), berlin), berlin};

QDateTime berlinTime(int month, int day, int hour, int minute = 0) {
    return QDateTime(QDate(2024, month, day), QTime(hour, minute), berlin);
}

// One generated table of records shared by the facet tests, on the shared in-memory store.
class FilterTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        store = LibraryStore::openInMemory();
        auto& view = store->viewContext();
        TagService tagService(view);
        // A fixed seed and the plain remainder give the same table with each standard library,
        // while the standard distributions may differ between them. Another draw in the loop would
        // shift the values that come after it.
        std::mt19937 random(7);
        // "Video" beside "video" and the missing value would show a comparison that ignores case
        // or treats null differently in SQL and in memory.
        const std::vector<std::optional<std::string>> types{"image", "video", "audio", std::nullopt, "Video"};
        const std::vector<std::string> platforms{"ComfyUI", "Automatic1111", "", "İnvoke", "50%_off"};
        const std::vector<std::optional<std::string>> models{"SDXL", "sdxl", "flux", std::nullopt, "% _ ' \" [ *"};
        const std::vector<std::optional<std::string>> samplers{"euler", "Euler", "dpm++", std::nullopt};
        const std::vector<std::optional<std::string>> labels{std::nullopt, "", "red", "Red", "blue", "purple"};
        const std::vector<std::int16_t> ratings{0, 1, 2, 3, 4, 5, -1, 32767};
        const std::vector<std::string> tags{"cat", "CAT", "Dog", "straße", "ΣΟΦΙΑ"};
        // Pairs straddle the edges of the date ranges: 8 March 15:29 and 15:31 lie on either side
        // of seven days before the clock, 29 February 23:59 and 1 March 0:00 on either side of the
        // start of the month.
        const std::vector<QDateTime> dates{berlinTime(3, 15, 0, 0),  berlinTime(3, 15, 15, 0), berlinTime(3, 14, 23, 59),
                                           berlinTime(3, 8, 15, 29), berlinTime(3, 8, 15, 31), berlinTime(3, 10, 0, 0),
                                           berlinTime(3, 9, 23, 59), berlinTime(3, 12, 23, 59), berlinTime(3, 13, 0, 0),
                                           berlinTime(3, 1, 0, 0),   berlinTime(2, 29, 23, 59), berlinTime(1, 1, 0, 0),
                                           QDateTime(QDate(2023, 12, 31), QTime(23, 59), berlin)};
        std::vector<std::shared_ptr<MediaEntity>> all;
        for (int i = 0; i < 400; ++i) {
            auto m = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "f/" + std::to_string(i) + ".png";
            md.sourcePlatform = platforms[random() % platforms.size()];
            md.mediaType = types[random() % types.size()];
            m->apply(md);
            m->setModel(models[random() % models.size()]);
            m->setSampler(samplers[random() % samplers.size()]);
            m->setColorLabel(labels[random() % labels.size()]);
            m->setRating(ratings[random() % ratings.size()]);
            // One more outcome than there are dates: with 13 dates the draw is 0 to 13, and 13
            // stands for no date.
            const auto d = random() % (dates.size() + 1);
            m->setFileDate(d == dates.size() ? std::nullopt : std::optional<QDateTime>(dates[d]));
            all.push_back(m);
        }
        view.save();
        // Tags go through the service, which keeps one record per name without regard to case.
        for (std::size_t t = 0; t < tags.size(); ++t) {
            std::vector<std::shared_ptr<MediaEntity>> chosen;
            // Tag t starts at record t and moves on by 3 + t, so the sets overlap: record 12 gets
            // cat (0 + 4 * 3) and Dog (2 + 2 * 5).
            for (std::size_t i = t; i < all.size(); i += 3 + t) chosen.push_back(all[i]);
            tagService.addTag(tags[t], chosen);
        }
    }
    static void TearDownTestSuite() { store.reset(); }

    // The ids through SQL and through in-memory evaluation, which must agree.
    static std::vector<QUuid> sqlIds(const Predicate& p) {
        FetchRequest request;
        request.entityName = "MediaEntity";
        request.predicate = p;
        std::vector<QUuid> ids;
        for (const auto& row : store->newBackgroundContext()->fetchValues(request, {"id"})) ids.push_back(*uuidFromValue(row[0]));
        // Neither path asks for an order, so both lists are sorted before they are compared.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static std::vector<QUuid> memoryIds(const Predicate& p) {
        auto context = store->newBackgroundContext();
        std::vector<QUuid> ids;
        for (const auto& m : context->fetch<MediaEntity>(FetchRequest{}))
            if (p.evaluate(*m)) ids.push_back(m->id());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static std::size_t agreeingCount(const Predicate& p) {
        const auto sql = sqlIds(p);
        // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns
        // a value.
        EXPECT_EQ(sql, memoryIds(p)) << p.description();
        return sql.size();
    }

    static std::shared_ptr<LibraryStore> store;
};

std::shared_ptr<LibraryStore> FilterTable::store;

// Facets are joined with AND, while choices inside one facet widen it, as the rating rule below
// shows.
Predicate allOf(const MediaFilterState& state) { return Predicate::andOf(state.predicates(fixedClock)); }

TEST_F(FilterTable, EveryFacetGivesTheSameSetInSqlAndInMemory) {
    std::vector<std::pair<std::string, MediaFilterState>> cases;
    const auto add = [&](std::string name, auto edit) {
        MediaFilterState s;
        edit(s);
        cases.emplace_back(std::move(name), s);
    };
    add("empty", [](auto&) {});
    add("image", [](auto& s) { s.mediaTypes = {"image"}; });
    add("video+audio", [](auto& s) { s.mediaTypes = {"video", "audio"}; });
    add("empty platform", [](auto& s) { s.platforms = {""}; });
    add("wildcard-looking platform", [](auto& s) { s.platforms = {"50%_off", "İnvoke"}; });
    add("model exact", [](auto& s) { s.models = {"SDXL"}; });
    add("model with quotes", [](auto& s) { s.models = {"% _ ' \" [ *"}; });
    add("sampler", [](auto& s) { s.samplers = {"euler", "dpm++"}; });
    add("tags", [](auto& s) { s.tagNames = {"cat", "Dog"}; });
    add("tag case and sharp s", [](auto& s) { s.tagNames = {"STRASSE", "σοφια"}; });
    add("labels", [](auto& s) { s.colorLabels = {"red"}; });
    add("no label", [](auto& s) { s.includeNoLabel = true; });
    add("label or none", [](auto& s) {
        s.colorLabels = {"blue"};
        s.includeNoLabel = true;
    });
    add("ratings", [](auto& s) { s.ratings = {1}; s.minimumRating = 4; });
    add("unrated", [](auto& s) { s.ratings = {5}; s.includeUnrated = true; });
    add("minimum only", [](auto& s) { s.minimumRating = 3; });
    // Numbers that do not fit the 16-bit rating must not wrap: 70000 would turn into 4464.
    add("ratings outside 16 bits", [](auto& s) { s.ratings = {70000, -70000, 2}; s.minimumRating = 1'000'000; });
    add("huge negative minimum", [](auto& s) { s.minimumRating = -5'000'000'000LL; });
    add("today", [](auto& s) { s.dateRange = DateRangeOption::today; });
    add("last7Days", [](auto& s) { s.dateRange = DateRangeOption::last7Days; });
    add("last30Days", [](auto& s) { s.dateRange = DateRangeOption::last30Days; });
    add("thisMonth", [](auto& s) { s.dateRange = DateRangeOption::thisMonth; });
    add("thisYear", [](auto& s) { s.dateRange = DateRangeOption::thisYear; });
    add("custom", [](auto& s) {
        s.dateRange = DateRangeOption::custom;
        s.customDateFrom = berlinTime(3, 10, 18);
        s.customDateTo = berlinTime(3, 12, 6);
    });
    add("combined", [](auto& s) {
        s.mediaTypes = {"image"};
        s.tagNames = {"cat"};
        s.includeUnrated = true;
        s.dateRange = DateRangeOption::thisYear;
    });
    for (const auto& [name, state] : cases) {
        SCOPED_TRACE(name);
        // Only agreement matters here, so the count is dropped and a case may match no record.
        agreeingCount(allOf(state));
    }
}

TEST_F(FilterTable, FacetResultsMatchTheirMeaning) {
    auto context = store->newBackgroundContext();
    const auto all = context->fetch<MediaEntity>(FetchRequest{});
    // Counts with a rule written independently of the predicate, then insists on at least one hit
    // so that no rule passes on an empty set.
    const auto expect = [&](const MediaFilterState& state, auto rule) {
        std::size_t expected = 0;
        for (const auto& m : all)
            if (rule(*m)) ++expected;
        EXPECT_EQ(agreeingCount(allOf(state)), expected);
        EXPECT_GT(expected, 0u);
    };
    MediaFilterState tags;
    tags.tagNames = {"cat", "Dog"};
    expect(tags, [](MediaEntity& m) {
        for (const auto& t : m.tags())
            if (lowercased(t->name()) == "cat" || lowercased(t->name()) == "dog") return true;
        return false;
    });
    MediaFilterState noLabel;
    noLabel.includeNoLabel = true;
    expect(noLabel, [](MediaEntity& m) { return m.colorLabel().value_or("").empty(); });
    MediaFilterState widened;
    widened.ratings = {1};
    widened.minimumRating = 4;
    // The minimum adds to the chosen ratings instead of narrowing them: 1, 4, 5 and 32767 match, 2
    // and 3 do not.
    expect(widened, [](MediaEntity& m) { return m.rating() == 1 || m.rating() >= 4; });
    MediaFilterState image;
    image.mediaTypes = {"image"};
    expect(image, [](MediaEntity& m) { return m.mediaType() == "image"; });
    MediaFilterState custom;
    custom.dateRange = DateRangeOption::custom;
    custom.customDateFrom = berlinTime(3, 10, 18);
    custom.customDateTo = berlinTime(3, 12, 6);
    expect(custom, [](MediaEntity& m) {
        // Whole days count, whatever the times of the bounds: 10 March 18:00 widens back to 0:00,
        // and 12 March 6:00 runs on to the end of that day, so 12 March 23:59 matches and 13 March
        // 0:00 does not.
        return m.fileDate() && *m.fileDate() >= berlinTime(3, 10, 0) && *m.fileDate() < berlinTime(3, 13, 0);
    });
    MediaFilterState last7;
    last7.dateRange = DateRangeOption::last7Days;
    // A rolling span to the minute, not whole days: 15 March 15:30 less seven days. The table
    // holds no date after the clock, so neither this rule nor the one for today needs an upper
    // bound.
    expect(last7, [](MediaEntity& m) { return m.fileDate() && *m.fileDate() >= berlinTime(3, 8, 15, 30); });
    MediaFilterState today;
    today.dateRange = DateRangeOption::today;
    expect(today, [](MediaEntity& m) { return m.fileDate() && *m.fileDate() >= berlinTime(3, 15, 0); });
    MediaFilterState outOfRange;
    outOfRange.ratings = {70000};
    // The dropped value leaves the facet active with nothing to match, so the result is empty and
    // not the whole table.
    EXPECT_EQ(agreeingCount(allOf(outOfRange)), 0u) << "a rating outside 16 bits is dropped, not wrapped";
}

TEST_F(FilterTable, TextComparisonsNeverActAsWildcards) {
    const auto count = [&](CompareOp op, const std::string& text, CompareOptions o = {}) {
        return agreeingCount(Predicate::compare("sourcePlatform", op, text, o));
    };
    // This platform is the only one with a percent sign or an underscore, so the searches for
    // those characters must find exactly its records; as a wildcard, the percent sign would match
    // any text.
    const auto exact = count(CompareOp::equal, "50%_off");
    EXPECT_GT(exact, 0u);
    EXPECT_EQ(count(CompareOp::contains, "%"), exact);
    EXPECT_EQ(count(CompareOp::contains, "_"), exact);
    EXPECT_EQ(count(CompareOp::beginsWith, "50%"), exact);
    // Read as a pattern, 5_ would match the start of 50; taken literally it matches nothing.
    EXPECT_EQ(count(CompareOp::beginsWith, "5_"), 0u);
    EXPECT_EQ(count(CompareOp::contains, "invoke", caseDiacriticInsensitive), count(CompareOp::equal, "İnvoke"));
    EXPECT_EQ(count(CompareOp::contains, "invoke", caseInsensitive), 0u) << "the dotted capital keeps its dot";
    EXPECT_EQ(agreeingCount(Predicate::any("tags", "name", CompareOp::contains, std::string("SS"), caseInsensitive)),
              agreeingCount(Predicate::any("tags", "name", CompareOp::equal, std::string("straße"))));
    // The model can be null, where a negated SQL comparison is neither true nor false;
    // agreeingCount checks that both paths treat such records alike.
    EXPECT_GT(agreeingCount(Predicate::notOf(Predicate::compare("model", CompareOp::equal, std::string("SDXL")))), 0u);
    EXPECT_GT(agreeingCount(Predicate::notOf(Predicate::compare("rating", CompareOp::greater, std::int64_t{2}))), 0u);
    // Satisfied by records such as number 12, which has cat and Dog; cat and CAT together are one
    // tag.
    EXPECT_GT(agreeingCount(Predicate::count("tags", CompareOp::greaterOrEqual, 2)), 0u);
}

TEST_F(FilterTable, FacetCountsInOnePassMatchOneQueryPerFacet) {
    auto context = store->newBackgroundContext();
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = Predicate::notOf(Predicate::compare("mediaType", CompareOp::equal, std::string("audio")));
    const std::vector<std::string> keys{"mediaType", "sourcePlatform", "model", "colorLabel", "rating"};
    const auto together = context->countsGroupedBy(r, keys);
    ASSERT_EQ(together.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto single = context->countsGroupedBy(r, keys[i]);
        EXPECT_TRUE(together[i] == single) << keys[i];
        std::int64_t total = 0;
        for (const auto& [value, n] : single) total += n;
        // The groups add up to the full count only if records with a null value form a group too.
        EXPECT_EQ(total, context->count(r));
    }
}

TEST_F(FilterTable, LargeIdListsAreOneParameter) {
    auto context = store->newBackgroundContext();
    std::vector<QUuid> ids;
    for (const auto& m : context->fetch<MediaEntity>(FetchRequest{})) ids.push_back(m->id());
    // These ids match nothing; with one parameter for each id the statement would need 40400 of
    // them.
    for (int i = 0; i < 40000; ++i) ids.push_back(QUuid::createUuid());
    const Predicate p = Predicate::idIn(ids);
    EXPECT_EQ(p.toSql(MediaEntity::description()).parameters.size(), 1u);
    EXPECT_EQ(agreeingCount(p), 400u);
}

TEST(MediaFilterState, CountsEmptinessAndKeys) {
    MediaFilterState s;
    EXPECT_TRUE(s.isEmpty(fixedClock));
    EXPECT_EQ(s.activeFilterCount(fixedClock), 0);
    EXPECT_TRUE(s.predicates(fixedClock).empty());
    s.platforms = {"a", "b", "c"};
    s.includeNoLabel = true;
    // Facets are counted, not values: three platforms are one, no label is the second.
    EXPECT_EQ(s.activeFilterCount(fixedClock), 2);
    MediaFilterState m;
    m.minimumRating = 3;
    EXPECT_EQ(m.activeFilterCount(fixedClock), 1);
    EXPECT_FALSE(m.isEmpty(fixedClock));
    MediaFilterState custom;
    custom.dateRange = DateRangeOption::custom;
    // A custom range without either bound restricts nothing, so it does not count as a filter.
    EXPECT_TRUE(custom.isEmpty(fixedClock));
    MediaFilterState tag;
    tag.tagNames = {"portrait"};
    EXPECT_TRUE(tag.containsTag("Portrait"));
    tag.colorLabels = {"red"};
    // The predicate reports the properties it depends on, here the relation tags and not the name
    // looked up inside it.
    EXPECT_EQ(Predicate::andOf(tag.predicates(fixedClock)).keys(), (std::set<std::string>{"colorLabel", "tags"}));
}

TEST(MediaFilterState, JsonForm) {
    const auto empty = MediaFilterState{}.toJson();
    // Ten keys are written even for a default state, while unset optional values are left out.
    EXPECT_EQ(empty.size(), 10u);
    EXPECT_EQ(empty.at("dateRange"), "all");
    EXPECT_FALSE(empty.contains("minimumRating"));
    EXPECT_FALSE(empty.contains("customDateFrom"));
    EXPECT_EQ(MediaFilterState::fromJson(nlohmann::json::object()), MediaFilterState{});
    const auto custom = MediaFilterState::fromJson(nlohmann::json{{"dateRange", "custom"}});
    EXPECT_TRUE(custom.isEmpty(fixedClock));
    EXPECT_EQ(custom.activeFilterCount(fixedClock), 0);

    MediaFilterState full;
    full.mediaTypes = {"image"};
    full.tagNames = {"% _ ' \" [ *"};
    full.ratings = {1, 5};
    full.minimumRating = 2;
    full.dateRange = DateRangeOption::custom;
    // Dates are written as seconds from a base of 978307200000 ms after the Unix epoch; 1500 ms
    // past it must come out as 1.5, fraction included.
    full.customDateFrom = QDateTime::fromMSecsSinceEpoch(978307200000 + 1500, Qt::UTC);
    const auto json = full.toJson();
    EXPECT_DOUBLE_EQ(json.at("customDateFrom").get<double>(), 1.5);
    EXPECT_EQ(MediaFilterState::fromJson(nlohmann::json::parse(json.dump())), full);

    // A wrong element type, an unknown range name, a number for a flag and a string for a list
    // each throw instead of falling back to defaults.
    for (const char* bad : {R"({"ratings": ["1"]})", R"({"dateRange": "yesterday"})", R"({"includeUnrated": 1})",
                            R"({"tagNames": "cat"})"})
        EXPECT_THROW(MediaFilterState::fromJson(nlohmann::json::parse(bad)), FilterStateJsonError) << bad;
    // Unknown keys are skipped and null means not set, unlike the malformed values above.
    EXPECT_EQ(MediaFilterState::fromJson(nlohmann::json::parse(R"({"unknown": 1, "minimumRating": null})")),
              MediaFilterState{});
}

TEST(BrowsingEnums, SortDescriptorsRawValuesAndKinds) {
    const auto name = sortDescriptors(MediaSortField::name, false);
    ASSERT_EQ(name.size(), 2u);
    EXPECT_EQ(name[0], (SortDescriptor{"relativePath", false, true}));
    // The date breaks ties between equal paths and follows the same direction.
    EXPECT_EQ(name[1], (SortDescriptor{"fileDate", false, false}));
    EXPECT_EQ(sortDescriptors(MediaSortField::dimensions, true).size(), 4u);
    EXPECT_EQ(sortDescriptors(MediaSortField::platform, true)[0].key, "sourcePlatform");
    EXPECT_EQ(rawValue(MediaSortField::platform), "platform");
    EXPECT_EQ(mediaSortFieldFromRaw("Name"), std::nullopt);
    for (const auto& [ext, kind] : std::vector<std::pair<std::string, std::optional<MediaKind>>>{
             {"JPG", MediaKind::image}, {"jpg", MediaKind::image}, {"M4V", MediaKind::video},
             {"flac", MediaKind::audio}, {"tiff", std::nullopt}, {"txt", std::nullopt}, {"", std::nullopt}})
        EXPECT_EQ(mediaKindForPathExtension(ext), kind) << ext;
    EXPECT_EQ(ratingAccessibilityText(7), "Rated 5 of 5");
    EXPECT_EQ(ratingAccessibilityText(3), "Rated 3 of 5");
    EXPECT_EQ(ratingAccessibilityText(0), "Unrated");
    EXPECT_EQ(colorLabelFromRaw("Red"), std::nullopt);
}

TEST(TextFolding, StandardOrderAndTrimming) {
    EXPECT_LT(localizedStandardCompare("tag2", "tag10"), 0);
    EXPECT_EQ(localizedStandardCompare("Tag", "tag"), 0);
    EXPECT_EQ(trimmedWhitespace("\u00A0\u00A0"), "");
    EXPECT_EQ(trimmedWhitespace("\u3000x\u3000\n"), "x");
    EXPECT_EQ(foldText("Straße", foldCase), "strasse");
    // The final sigma folds to the ordinary one as well, which plain lowercasing would leave as it
    // is.
    EXPECT_EQ(foldText("ΣΟΦΟΣ σοφος", foldCase), "σοφοσ σοφοσ");
    EXPECT_EQ(foldText("İ", foldCase | foldDiacritics), "i");
    EXPECT_EQ(foldText("Crème", foldDiacritics), "Creme");
    EXPECT_TRUE(textContains("Große Straße", "STRASSE", foldCase));
    // The needle matches only at the very end, after 299 characters, and needs the accent folded
    // away.
    EXPECT_TRUE(textContains(std::string(300, 'x') + "é", "XE", foldCase | foldDiacritics));
    EXPECT_FALSE(textContains(std::string(300, 'x') + "é", "XE", foldCase));
    // The dotted capital lowercases to i plus a combining dot, so b follows directly only once the
    // diacritic is removed.
    EXPECT_TRUE(textContains("aİb", "ib", foldCase | foldDiacritics));
    EXPECT_FALSE(textContains("ab", "abc", foldCase));
    EXPECT_TRUE(textContains("100%_done", "%_D", foldCase));

    auto store = LibraryStore::openInMemory();
    auto& view = store->viewContext();
    for (const char* path : {"tag10.png", "tag2.png", "Tag1.png", "b.png"}) {
        auto m = view.insert<MediaEntity>();
        MediaMetadata md;
        md.relativePath = path;
        m->apply(md);
    }
    view.save();
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.sortDescriptors = sortDescriptors(MediaSortField::name, true);
    std::vector<std::string> order;
    for (const auto& row : view.fetchValues(r, {"relativePath"})) order.push_back(std::get<std::string>(row[0]));
    // Sorting in the store must follow the same order as the comparison above: by bytes, Tag1
    // would come before b and tag10 before tag2.
    EXPECT_EQ(order, (std::vector<std::string>{"b.png", "Tag1.png", "tag2.png", "tag10.png"}));
}

}  // namespace media_filter_test
}  // namespace
