// Date buckets, prompt runs and the shared texts of history rows, with the calendar's zone, first
// weekday and locale given.
#include "Vardel/workspace/history_grouping.h"
#include "Vardel/workspace/tests/history_fixture.h"

namespace vardel::test {
namespace {

using Kind = GenerateHistoryDateGroup::Kind;

// Checks how history rows are sorted into date buckets, joined into prompt runs and described in
// words. Bucket and label checks pass an explicit calendar, and bucket checks a fixed present
// moment too, so their results don't depend on the machine's zone, locale or clock. Rows go
// through the fixture's store first, while the size text and the bucket rule are also called
// directly with plain values. Most checks are tables whose case name is printed when a case fails.
HistoryCalendar calendar(Qt::DayOfWeek first, const char* zone = "Europe/Berlin") {
    HistoryCalendar c;
    c.zone = QTimeZone(QByteArray(zone));
    c.firstDayOfWeek = first;
    c.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return c;
}

class GroupingTest : public HistoryFixture {};

TEST_F(GroupingTest, BucketsFollowTheCalendar) {
    struct Case {
        const char* name;
        QDateTime now;
        // Empty stands for a row without a readable date, which has a bucket of its own.
        std::optional<QDateTime> created;
        Qt::DayOfWeek first;
        Kind expected;
    };
    // 2025-03-12 is a Wednesday; 2025-03-30 is the day clocks go forward in Berlin.
    const QDateTime wednesday = at(2025, 3, 12, 0, 10);
    // The buckets are tried from the nearest day outwards. Seen from Wednesday 12 March, Sunday 9
    // March is before a week that starts on Monday the 10th and so falls to its month, but it
    // opens a week that starts on Sunday. Yesterday goes before the week rule: on Monday the 10th,
    // the 9th is yesterday although it belongs to the week before. Future dates count as today.
    const Case cases[] = {
        {"exactly now", wednesday, wednesday, Qt::Monday, Kind::today},
        {"a second after now", wednesday, wednesday.addSecs(1), Qt::Monday, Kind::today},
        {"a day in the future", wednesday, wednesday.addDays(3), Qt::Monday, Kind::today},
        {"23:59 the evening before midnight", wednesday, at(2025, 3, 11, 23, 59), Qt::Monday, Kind::yesterday},
        {"two days earlier, Monday week", wednesday, at(2025, 3, 10, 23, 59), Qt::Monday, Kind::earlierThisWeek},
        {"Sunday with a Monday week", wednesday, at(2025, 3, 9, 23, 59), Qt::Monday, Kind::month},
        {"Sunday with a Sunday week", wednesday, at(2025, 3, 9, 23, 59), Qt::Sunday, Kind::earlierThisWeek},
        {"first weekday: the day before is yesterday", at(2025, 3, 10, 9), at(2025, 3, 9, 9), Qt::Monday, Kind::yesterday},
        {"first weekday: two days back is a month", at(2025, 3, 10, 9), at(2025, 3, 8, 9), Qt::Monday, Kind::month},
        {"New Year: 31 December is yesterday", at(2026, 1, 1, 0, 5), at(2025, 12, 31, 23, 50), Qt::Monday, Kind::yesterday},
        {"New Year: 30 December in the same week", at(2026, 1, 1, 0, 5), at(2025, 12, 30, 8), Qt::Monday, Kind::earlierThisWeek},
        {"daylight saving: the night before the change", at(2025, 3, 31, 0, 30), at(2025, 3, 30, 1, 30), Qt::Monday, Kind::yesterday},
        {"daylight saving: 23-hour day still today", at(2025, 3, 30, 23, 30), at(2025, 3, 30, 0, 15), Qt::Monday, Kind::today},
        {"no date", wednesday, std::nullopt, Qt::Monday, Kind::undated},
    };
    for (const auto& c : cases) {
        // The calendar is built per case because the first weekday is part of the input.
        const auto group = GenerateHistoryDateGroup::of(c.created, c.now, calendar(c.first));
        EXPECT_EQ(group.kind(), c.expected) << c.name;
    }
}

TEST_F(GroupingTest, MonthsOfTwoYearsAreTwoBucketsAndUndatedComesLast) {
    const QDateTime now = at(2026, 6, 15);
    auto undated = addRow({.createdAt = std::nullopt});
    auto march26 = addRow({.createdAt = at(2026, 3, 5)});
    auto march25 = addRow({.createdAt = at(2025, 3, 20)});
    auto today = addRow({.createdAt = at(2026, 6, 15, 9)});
    // The input is deliberately not in date order. The dated groups come out in the order their
    // first row appears, so today stays third behind the two months, while the undated group moves
    // from first to last.
    const auto groups = historyGroups({undated, march26, march25, today}, now, calendar(Qt::Monday));
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].group.title(calendar(Qt::Monday)), "March 2026");
    EXPECT_EQ(groups[1].group.title(calendar(Qt::Monday)), "March 2025");
    EXPECT_EQ(groups[2].group.kind(), Kind::today);
    EXPECT_EQ(groups[3].group.title(), "Earlier");
    EXPECT_EQ(groups[3].entries.front()->id(), undated->id());
    // Both groups are a March, so equality has to take the year into account or the two would
    // merge.
    EXPECT_FALSE(groups[0].group == groups[1].group);
}

TEST_F(GroupingTest, TimeLabelsDependOnTheBucket) {
    const auto c = calendar(Qt::Monday);
    // The label follows the bucket it is asked of, not the date's real distance from now, so one
    // date serves for all the buckets. 5 March 2025 is a Wednesday, hence "Wed" below.
    const QDateTime date = at(2025, 3, 5, 15, 45);
    // Some locale data put a narrow no-break space before the day period.
    EXPECT_EQ(GenerateHistoryDateGroup::today().timeLabel(date, c)->replace(QChar(0x202F), QLatin1Char(' ')),
              QStringLiteral("3:45 PM"));
    EXPECT_EQ(GenerateHistoryDateGroup::earlierThisWeek().timeLabel(date, c), QStringLiteral("Wed"));
    EXPECT_EQ(GenerateHistoryDateGroup::undated().timeLabel(date, c), QStringLiteral("Mar 5"));
    // Without a date there is no label, whichever bucket is asked.
    for (const auto& g : {GenerateHistoryDateGroup::today(), GenerateHistoryDateGroup::yesterday(),
                          GenerateHistoryDateGroup::earlierThisWeek(), GenerateHistoryDateGroup::undated()})
        EXPECT_FALSE(g.timeLabel(std::nullopt, c).has_value());
}

TEST_F(GroupingTest, PromptRunsJoinEqualTrimmedPrompts) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> prompts;
        std::vector<std::size_t> runSizes;
    };
    // Only neighbours join: a cat, a dog, a cat gives sizes 1, 1, 1 although the first and last
    // prompts match. Trimming comes before the comparison, letter case counts, and two rows
    // without a prompt stay apart even though they are equal.
    const Case cases[] = {
        {"trailing space joins", {"a cat", "a cat "}, {2}},
        {"letter case splits", {"a cat", "A cat"}, {1, 1}},
        {"empty prompts never join", {std::nullopt, std::nullopt}, {1, 1}},
        {"interrupted prompt is two runs", {"a cat", "a dog", "a cat"}, {1, 1, 1}},
        {"three in a row", {"a cat", "a cat", "a cat", "a dog"}, {3, 1}},
    };
    for (const auto& c : cases) {
        std::vector<HistoryEntry> entries;
        // Counts down so that the rows are listed newest first, the order in which the history
        // shows them.
        int minute = 50;
        for (const auto& p : c.prompts) entries.push_back(addRow({.createdAt = at(2025, 3, 5, 12, minute--), .prompt = p}));
        const auto runs = promptRuns(entries);
        std::vector<std::size_t> sizes;
        for (const auto& r : runs) sizes.push_back(r.entries.size());
        EXPECT_EQ(sizes, c.runSizes) << c.name;
    }
    // With no prompt to show, the run takes its title from the template name.
    auto a = addRow({.prompt = std::nullopt, .templateName = "Portrait"});
    EXPECT_EQ(promptRuns({a}).front().title, "Portrait");
}

TEST_F(GroupingTest, RunModelAndSharedSize) {
    using Map = std::map<std::string, AnyCodableValue>;
    const Map square = {{"width", 1024}, {"height", 1024}};
    const Map small = {{"width", 768}, {"height", 768}};
    auto comfyA = addRow({.templateName = "SDXL", .provider = "ComfyUI", .parameters = square});
    auto comfyB = addRow({.templateName = "Flux", .provider = "ComfyUI", .parameters = square});
    auto local = addRow({.templateName = "Z-Image Turbo", .provider = "Local", .parameters = small});
    auto bare = addRow({.parameters = std::nullopt});
    auto bare2 = addRow({.parameters = std::nullopt});
    // The templates differ but the provider gives both rows the same label, so the run still has
    // one model.
    EXPECT_EQ(GenerateHistoryPromptRun({comfyA, comfyB}).model, std::optional<std::string>("ComfyUI"));
    // One row is labelled by its provider and the other by its template, so there is no common
    // model to name.
    EXPECT_EQ(GenerateHistoryPromptRun({comfyA, local}).model, std::nullopt);
    EXPECT_EQ(GenerateHistoryPromptRun({comfyA, comfyB}).sharedSize(), std::optional<std::string>("1024 \u00D7 1024"));
    // 1024 and 768 disagree, so no size is claimed for the run.
    EXPECT_EQ(GenerateHistoryPromptRun({comfyA, local}).sharedSize(), std::nullopt);
    // Two rows that both lack a size agree with each other, yet that must not produce a size text.
    EXPECT_EQ(GenerateHistoryPromptRun({bare, bare2}).sharedSize(), std::nullopt);
}

TEST(SizeTextTest, OnlyPositiveIntegers) {
    struct Case {
        const char* name;
        std::optional<GenerationValues> values;
        std::optional<std::string> expected;
    };
    // Nothing is converted: 1024.0 and the text "1024" are refused although both spell a whole
    // number, and one bad or absent side drops the whole text.
    const Case cases[] = {
        {"integers", GenerationValues{{"width", 1024}, {"height", 768}}, "1024 \u00D7 768"},
        {"zero width", GenerationValues{{"width", 0}, {"height", 768}}, std::nullopt},
        {"missing height", GenerationValues{{"width", 1024}}, std::nullopt},
        {"double width", GenerationValues{{"width", 1024.0}, {"height", 768}}, std::nullopt},
        {"text width", GenerationValues{{"width", "1024"}, {"height", 768}}, std::nullopt},
        {"no values", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(generationSizeText(c.values), c.expected) << c.name;
}

TEST_F(GroupingTest, TitleAndModelLabel) {
    // A prompt of nothing but white space counts as none, so the template name stands in.
    auto spaced = addRow({.prompt = std::string("  \n"), .templateName = "Portrait"});
    EXPECT_EQ(promptTitle(*spaced), "Portrait");
    auto prompted = addRow({.prompt = std::string("  a fox \n")});
    EXPECT_EQ(promptTitle(*prompted), "a fox");
    auto comfy = addRow({.templateName = "SDXL", .provider = "ComfyUI"});
    EXPECT_EQ(modelLabel(*comfy), "ComfyUI");
    // The provider is compared with its exact letter case; "comfyui" is not recognised and the
    // label falls back to the template name.
    auto lower = addRow({.templateName = "SDXL", .provider = "comfyui"});
    EXPECT_EQ(modelLabel(*lower), "SDXL");
}

}  // namespace
}  // namespace vardel::test
