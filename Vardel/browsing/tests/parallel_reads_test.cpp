// Reads that run in parts on several connections give the answers of one connection, in the same
// order, and never mix two committed states of the store.

#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/browsing/media_sort_field.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"

#include <QTemporaryDir>

#include <atomic>
#include <map>
#include <random>
#include <thread>

using namespace vardel;

namespace {

// The generated library's size also serves as the baseline that PartsNeverMixCommittedStates
// subtracts from its totals, so the set-up has to insert exactly this many records.
constexpr int recordCount = 3000;

// One generated library on a store file: two projects that share file names, few distinct dates
// (some absent) so that many records tie on every sort key, names that differ only in case and
// digit runs, absent facet values and tags.
class PartedReads : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one store file and a row that one of them
    // commits stays visible to those that run after it.
    static void SetUpTestSuite() {
        dir = new QTemporaryDir;
        store = LibraryStore::openFile(std::filesystem::path(dir->path().toStdString()) / "Vardel.sqlite");
        auto writer = store->newBackgroundContext();
        // The seed is fixed and the values below come from plain remainders of the generator's
        // output, so every run builds the same field values; the standard distributions could
        // differ between libraries.
        std::mt19937 random(11);
        std::vector<std::shared_ptr<ProjectEntity>> projects;
        for (const char* name : {"one", "two"}) {
            auto p = writer->insert<ProjectEntity>();
            p->setName(name);
            projects.push_back(p);
        }
        std::vector<std::shared_ptr<TagEntity>> tags;
        for (int t = 0; t < 12; ++t) {
            auto tag = writer->insert<TagEntity>();
            tag->setName("tag" + std::to_string(t));
            tags.push_back(tag);
        }
        // "A10.png" and "a10.png" differ only in case, "a2.png" against "a10.png" depends on how
        // digits are compared, and the last name holds the LIKE wildcards and a quote.
        const std::vector<std::string> names{"a2.png", "A10.png", "a10.png", "b.png", "Ä1.png", "x/y 3.png", "%_'.png"};
        const std::vector<std::optional<std::string>> types{"image", "video", std::nullopt};
        const std::vector<std::optional<std::string>> models{"sdxl", "SDXL", "flux", std::nullopt};
        // An absent label and an empty one are separate entries here, so sorting and grouping meet
        // both.
        const std::vector<std::optional<std::string>> labels{std::nullopt, "", "red", "blue"};
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        for (int i = 0; i < recordCount; ++i) {
            auto m = writer->insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = names[random() % names.size()];
            md.mediaType = types[random() % types.size()];
            md.sourcePlatform = (random() % 2) ? "ComfyUI" : "";
            md.prompt = (random() % 3) ? "a cat in the rain" : "a dog";
            m->apply(md);
            m->setModel(models[random() % models.size()]);
            m->setColorLabel(labels[random() % labels.size()]);
            m->setRating(static_cast<std::int16_t>(random() % 6));
            // d runs from 0 to 8: 8 leaves the date out, and the others give whole hours after
            // base, so d = 3 is base plus 10800 seconds. With 3000 records, each outcome is shared
            // by roughly 333 of them.
            const auto d = random() % 9;
            m->setFileDate(d == 8 ? std::nullopt : std::optional<QDateTime>(base.addSecs(static_cast<qint64>(d) * 3600)));
            m->setProject(projects[random() % projects.size()]);
            if (random() % 2) m->addTagsObject(tags[random() % tags.size()]);
            // A record ends up with no tag, one or two draws; the second draw can hit the tag that
            // the first one added.
            if (random() % 4 == 0) m->addTagsObject(tags[random() % tags.size()]);
            m->updateSearchableText();
        }
        writer->save();
        // Only the id is kept, because the writing context and its entities end with this function
        // while the tests go on using the project.
        project = projects.front()->id();
    }
    static void TearDownTestSuite() {
        // The store is let go before the directory, since deleting the QTemporaryDir removes the
        // database file from disk.
        store.reset();
        delete dir;
    }

    void SetUp() override {
        // Both contexts are new for each test, so their readsInParts() counters start at zero and
        // the tests can expect exact numbers. This one never gets setParallelReads and supplies
        // the reference answers.
        single = store->newBackgroundContext();
        parted = store->newBackgroundContext();
        parted->setParallelReads(4, 0);
    }

    static Predicate inProject() { return Predicate::compare("project", CompareOp::equal, uuidBlob(project)); }
    static FetchRequest request(std::optional<Predicate> predicate, std::vector<SortDescriptor> sorts = {}) {
        FetchRequest r;
        r.entityName = "MediaEntity";
        r.predicate = std::move(predicate);
        r.sortDescriptors = std::move(sorts);
        return r;
    }

    static QTemporaryDir* dir;
    static std::shared_ptr<LibraryStore> store;
    static QUuid project;
    std::unique_ptr<ObjectContext> single;
    std::unique_ptr<ObjectContext> parted;
};

QTemporaryDir* PartedReads::dir = nullptr;
std::shared_ptr<LibraryStore> PartedReads::store;
QUuid PartedReads::project;

TEST_F(PartedReads, SortedValueFetchesGiveTheRowsOfOneConnectionInItsOrder) {
    // The predicates go from every record, through one project and a text search inside it, to an
    // absent value and finally a name that no record has.
    const std::vector<std::optional<Predicate>> predicates{
        std::nullopt,
        inProject(),
        Predicate::andOf({inProject(), Predicate::compare("searchableText", CompareOp::contains, std::string("CAT"),
                                                          caseDiacriticInsensitive)}),
        Predicate::compare("mediaType", CompareOp::equal, std::monostate{}),
        Predicate::compare("relativePath", CompareOp::equal, std::string("no such file")),
    };
    std::vector<std::vector<SortDescriptor>> orders;
    for (const auto field : {MediaSortField::dateModified, MediaSortField::name, MediaSortField::rating,
                             MediaSortField::model, MediaSortField::colorLabel})
        for (const bool ascending : {true, false}) orders.push_back(sortDescriptors(field, ascending));
    // One key alone: the id decides between the many ties.
    orders.push_back({SortDescriptor{"fileDate", true}});
    orders.push_back({SortDescriptor{"relativePath", false, true}});
    for (const auto& p : predicates)
        for (const auto& order : orders) {
            const auto r = request(p, order);
            // Comparing the whole lists checks the order and the number of rows as well as their
            // values; id is among the columns, so two tied records that swapped places show up.
            const auto expected = single->fetchValues(r, {"id", "relativePath", "fileDate", "rating"});
            const auto got = parted->fetchValues(r, {"id", "relativePath", "fileDate", "rating"});
            // The assertion ends the test at the first difference, and the message names the
            // predicate and sort key that led to it.
            ASSERT_EQ(got, expected) << (p ? p->description() : "all") << " by " << order.front().key
                                     << (order.front().ascending ? " ascending" : " descending");
        }
    // The same rows in parts: every ordered read above ran on several connections.
    EXPECT_EQ(parted->readsInParts(), predicates.size() * orders.size());
    // Five predicates times twelve orders make 60 reads in parts above, the ones that match no row
    // included, while the reference context has none.
    EXPECT_EQ(single->readsInParts(), 0u);
}

TEST_F(PartedReads, TiesOnEverySortKeyComeInIdOrder) {
    const auto rows = parted->fetchValues(request(inProject(), sortDescriptors(MediaSortField::dateModified, false)),
                                          {"fileDate", "relativePath", "id"});
    ASSERT_GT(rows.size(), 100u);
    // Nine date outcomes and seven names allow at most 63 different pairs, so a project with
    // around 1500 of the 3000 records has to repeat them many times. Counting the ties keeps the
    // loop from passing without having compared any ids.
    int ties = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (!valuesEqual(rows[i - 1][0], rows[i][0]) || !valuesEqual(rows[i - 1][1], rows[i][1])) continue;
        ++ties;
        // The comparison is strict, so a row delivered twice, which would have the same id as its
        // neighbour, fails as well as a pair in the wrong order.
        EXPECT_LT(compareValues(rows[i - 1][2], rows[i][2]), 0) << "row " << i;
    }
    EXPECT_GT(ties, 100);
}

TEST_F(PartedReads, LimitedAndUnsortedFetchesStayOnOneConnection) {
    // Offset 5 and limit 10 ask for the sixth to the fifteenth row of the sorted result.
    auto limited = request(inProject(), sortDescriptors(MediaSortField::name, true));
    limited.fetchLimit = 10;
    limited.fetchOffset = 5;
    EXPECT_EQ(parted->fetchValues(limited, {"id"}), single->fetchValues(limited, {"id"}));
    // Only the sizes are compared, because without a sort key SQL promises no row order.
    EXPECT_EQ(parted->fetchValues(request(inProject()), {"id"}).size(),
              single->fetchValues(request(inProject()), {"id"}).size());
    EXPECT_EQ(parted->readsInParts(), 0u);
}

// Inside a transaction of its connection a context reads its own uncommitted rows, which other
// connections cannot see.
TEST_F(PartedReads, ReadsInsideATransactionStayOnItsConnection) {
    const auto r = request(std::nullopt, sortDescriptors(MediaSortField::name, true));
    const auto before = parted->fetchValues(r, {"id"}).size();
    // Taken after the first fetch, which may itself run in parts, so that any later rise can only
    // come from the reads inside the transaction.
    const std::uint64_t parts = parted->readsInParts();
    {
        SqliteTransaction transaction(parted->connection());
        // Assigning rating to itself writes the row without changing its value, so the delete
        // below accounts for the whole difference in the results.
        parted->connection().execute("UPDATE media SET rating = rating WHERE rowid = 1");
        parted->connection().execute("DELETE FROM media WHERE rowid = 2");
        // A connection outside the transaction would still count the deleted row: of 3000 records
        // this one must see 2999.
        EXPECT_EQ(parted->fetchValues(r, {"id"}).size(), before - 1);
        // Ratings run from 0 to 5, and losing a single record empties none of the six groups.
        EXPECT_EQ(parted->countsGroupedBy(r, std::vector<std::string>{"rating"}).front().size(), 6u);
        EXPECT_EQ(parted->readsInParts(), parts);
    }
    // The transaction left its scope without a commit, so the deleted row is back. The shared
    // store is thus unchanged for the other tests.
    EXPECT_EQ(parted->fetchValues(r, {"id"}).size(), before);
}

TEST_F(PartedReads, GroupedCountsMatchOneConnection) {
    const std::vector<std::vector<std::string>> keyLists{
        {"mediaType", "sourcePlatform", "model", "sampler", "colorLabel", "rating"},  // the facet index's order
        {"rating", "model"},                                                          // no index in this order
        {"colorLabel"},
    };
    for (const auto& p : {std::optional<Predicate>{}, std::optional<Predicate>{inProject()}})
        for (const auto& keys : keyLists) {
            const auto r = request(p);
            const auto expected = single->countsGroupedBy(r, keys);
            ASSERT_EQ(parted->countsGroupedBy(r, keys), expected) << keys.front();
            // The outer list has one entry for each key, and a record falls into exactly one group
            // of a key, absent values included. The counts of the first key must therefore add up
            // to the number of matching records.
            std::int64_t total = 0;
            for (const auto& [value, count] : expected.front()) total += count;
            EXPECT_EQ(total, single->count(r));
        }
    // Two predicates times three key lists, each counted as one read in parts whatever the number
    // of keys.
    EXPECT_EQ(parted->readsInParts(), 6u);
}

TEST_F(PartedReads, RelatedCountsMatchOneConnectionAndTheJoin) {
    for (const auto& p : {std::optional<Predicate>{}, std::optional<Predicate>{inProject()}}) {
        const auto expected = single->relatedCounts(request(p), "tags");
        EXPECT_EQ(parted->relatedCounts(request(p), "tags"), expected);
        // The join counted by hand.
        std::map<QUuid, std::int64_t> byHand;
        auto& s = single->connection().cached(
            "SELECT j.tag, COUNT(*) FROM media_tags j JOIN media e ON e.id = j.media WHERE ? IS NULL OR e.project = ? "
            "GROUP BY j.tag");
        // One statement serves both passes: a bound null makes "? IS NULL" true for every row,
        // while a bound project id leaves the decision to the comparison with e.project.
        const Value projectValue = p ? Value(uuidBlob(project)) : Value(std::monostate{});
        s.bind(1, projectValue).bind(2, projectValue);
        while (s.step()) byHand[*uuidFromValue(s.column(0))] = s.columnInt(1);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
        // second pass may get this same cached statement.
        s.reset();
        // The join yields no group for a tag without matching records, so a result that listed
        // such a tag with a count of zero would fail here. The check also comes first because
        // byHand[id] below inserts a zero for an unknown id.
        ASSERT_EQ(expected.size(), byHand.size());
        for (const auto& [id, count] : expected) EXPECT_EQ(count, byHand[id]);
        // The order is that of the id's stored bytes, which need not be the order of QUuid's own
        // comparison.
        EXPECT_TRUE(std::is_sorted(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
            return uuidBlob(a.first).bytes < uuidBlob(b.first).bytes;
        }));
    }
    EXPECT_EQ(parted->readsInParts(), 2u);
    // A record has one project but a set of tags, and asking for related counts over the
    // single-valued relation is an error, not an empty answer.
    EXPECT_THROW(parted->relatedCounts(request(std::nullopt), "project"), StoreError);
}

// Batches of records that span every date are committed while reads in parts run: each read
// holds every record of a batch or none of them.
TEST_F(PartedReads, PartsNeverMixCommittedStates) {
    constexpr int batchSize = 40;
    constexpr int batches = 30;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto context = store->newBackgroundContext();
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
        for (int b = 0; b < batches; ++b) {
            for (int i = 0; i < batchSize; ++i) {
                auto m = context->insert<MediaEntity>();
                MediaMetadata md;
                md.relativePath = "batch" + std::to_string(b) + "/" + std::to_string(i) + ".png";
                md.mediaType = "image";
                m->apply(md);
                // Steps of 97 days spread a batch over more than ten years: records 0 to 11 are
                // older than the generated library and 12 to 39 newer. A batch therefore never
                // sits together in date order.
                m->setFileDate(base.addDays(i * 97));
                m->setRating(static_cast<std::int16_t>(i % 6));
            }
            // Each save commits one batch of 40, which makes the batch the unit that a reader may
            // see whole or not at all.
            context->save();
        }
        done = true;
    });
    // "batch12/7.png" gives "batch12"; the library's own names give an empty string and are left
    // out of the tally.
    const auto batchOf = [](const Value& path) {
        const auto& text = std::get<std::string>(path);
        return text.rfind("batch", 0) == 0 ? text.substr(0, text.find('/')) : std::string();
    };
    int reads = 0;
    // Reads go on for as long as the writer works, and at least three take place even if it
    // finishes first.
    while (!done || reads < 3) {
        std::map<std::string, int> seen;
        for (const auto& row : parted->fetchValues(request(std::nullopt, sortDescriptors(MediaSortField::dateModified, false)),
                                                   {"relativePath"}))
            if (const auto b = batchOf(row[0]); !b.empty()) ++seen[b];
        // A batch that is not committed yet is missing from the map, so whatever is present must
        // have all 40 records.
        for (const auto& [b, n] : seen) ASSERT_EQ(n, batchSize) << b << " after " << reads << " reads";
        const auto ratings = parted->countsGroupedBy(request(std::nullopt), std::vector<std::string>{"rating"});
        std::int64_t total = 0;
        for (const auto& [value, count] : ratings.front()) total += count;
        // The writer may commit between the two reads, so this total is checked on its own and not
        // against the batches seen above. 3120 leaves 120, three whole batches; 3117 would leave a
        // remainder of 37.
        ASSERT_EQ((total - recordCount) % batchSize, 0) << total;
        ++reads;
    }
    // The thread uses done and other locals by reference, so it has to end before they do.
    writer.join();
    EXPECT_GT(parted->readsInParts(), 0u);
}

TEST(PartedReadsEmpty, EmptyTablesAnswerWithoutParts) {
    QTemporaryDir dir;
    auto store = LibraryStore::openFile(std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite");
    auto context = store->newBackgroundContext();
    // The setting is the one used by the fixture, so the zero at the end comes from the empty
    // tables and not from parallel reads being off.
    context->setParallelReads(4, 0);
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.sortDescriptors = sortDescriptors(MediaSortField::dateModified, false);
    EXPECT_TRUE(context->fetchValues(r, {"id"}).empty());
    // Even without records there is one list for each requested key, here two empty ones.
    EXPECT_EQ(context->countsGroupedBy(r, std::vector<std::string>{"mediaType", "rating"}),
              (std::vector<std::vector<std::pair<Value, std::int64_t>>>(2)));
    EXPECT_TRUE(context->relatedCounts(r, "tags").empty());
    EXPECT_EQ(context->readsInParts(), 0u);
}

TEST(PartedReadsInMemory, AnInMemoryStoreReadsOnOneConnection) {
    auto store = LibraryStore::openInMemory();
    auto context = store->newBackgroundContext();
    context->setParallelReads(4, 0);
    for (int i = 0; i < 50; ++i) {
        auto m = context->insert<MediaEntity>();
        MediaMetadata md;
        md.relativePath = std::to_string(i) + ".png";
        m->apply(md);
    }
    context->save();
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.sortDescriptors = sortDescriptors(MediaSortField::name, true);
    EXPECT_EQ(context->fetchValues(r, {"id"}).size(), 50u);
    // The fixture's setting and a sorted fetch without a limit would give reads in parts on a
    // store file; here the counter stays at zero.
    EXPECT_EQ(context->readsInParts(), 0u);
}

}  // namespace
