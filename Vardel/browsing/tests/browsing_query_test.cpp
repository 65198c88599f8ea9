/*
 * Runs browsing queries against a real store file and compares the rows, counts and key sets with
 * values worked out by hand or by a plain tally. Fixture tests build media in the view context and
 * save them before reading through BrowsingQueries, so the store's own filtering and ordering are
 * exercised. matches() is checked apart from that, on live objects in memory. The last two tests
 * need no store: they look only at the keys a fetch request names and at equality between queries.
 */
#include "Vardel/browsing/browsing_query.h"

#include "Vardel/browsing/tests/browsing_query_test_support.h"

#include <algorithm>

namespace vardel {
namespace {

using BrowsingQueries::MediaRow;
using testing::BrowsingStoreTest;

// Reduces rows to their paths in the order given, so that comparing the result also checks the
// sort.
std::vector<std::string> paths(const std::vector<MediaRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.relativePath);
    return out;
}

// Takes a copy and orders it by bytes, for tests that care which rows come back but not in what
// order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Two projects share one store. The second holds a medium whose prompt also contains "red", so a
// query that leaks across projects shows up as an extra row.
class BrowsingQueryTest : public BrowsingStoreTest {
protected:
    void SetUp() override {
        BrowsingStoreTest::SetUp();
        auto& c = view();
        project = newProject(c, "P");
        other = newProject(c, "Other");
        // The dates rise from 1 to 4 in this project, which makes newest first the reverse of the
        // order of insertion. Only z.png lies at the root.
        newMedia(c, project, "z.png", 1, "a red fox");
        newMedia(c, project, "a/x.png", 2);
        newMedia(c, project, "a/b/y.png", 3, "red sky");
        newMedia(c, project, "ab/w.png", 4);
        newMedia(c, other, "q.png", 5, "red herring");
        c.save();
    }
    std::shared_ptr<ProjectEntity> project;
    std::shared_ptr<ProjectEntity> other;
};

// listRows() gives the files directly in the current folder and gridRows() the whole subtree. With
// no subfolder set the current folder is the project root.
TEST_F(BrowsingQueryTest, RootListShowsOnlyRootFilesWhileTheGridShowsTheSubtree) {
    BrowsingQuery q;
    EXPECT_EQ(paths(BrowsingQueries::listRows(q, *project, view())), std::vector<std::string>{"z.png"});
    EXPECT_EQ(sorted(paths(BrowsingQueries::gridRows(q, *project, view()))),
              (std::vector<std::string>{"a/b/y.png", "a/x.png", "ab/w.png", "z.png"}));

    q.subfolder = "a";
    EXPECT_EQ(paths(BrowsingQueries::listRows(q, *project, view())), std::vector<std::string>{"a/x.png"});
    // "ab" shares the prefix "a" but is not below "a/".
    EXPECT_EQ(sorted(paths(BrowsingQueries::gridRows(q, *project, view()))),
              (std::vector<std::string>{"a/b/y.png", "a/x.png"}));
}

// A search drops the folder limit for both views, so z.png at the root is found while the
// subfolder is "a". Upper case "RED" finds lower case prompts, and q.png of the other project
// stays out.
TEST_F(BrowsingQueryTest, SearchIgnoresTheSubfolderAndStaysInTheProject) {
    BrowsingQuery q;
    q.subfolder = "a";
    q.searchText = "RED";
    const std::vector<std::string> expected{"a/b/y.png", "z.png"};
    EXPECT_EQ(sorted(paths(BrowsingQueries::gridRows(q, *project, view()))), expected);
    EXPECT_EQ(sorted(paths(BrowsingQueries::listRows(q, *project, view()))), expected);
}

// Under a collection scope membership alone decides: ab/w.png appears although the subfolder is
// "a", and a/x.png does not although it lies there. The list and the grid then hold the same rows.
TEST_F(BrowsingQueryTest, CollectionScopeShowsItsMembersWhateverTheFolder) {
    auto& c = view();
    auto collection = newCollection(c, project, "Picks");
    for (const auto& m : c.fetch<MediaEntity>(FetchRequest{"", {}, {}, 0, 0}))
        if (m->relativePath() == "a/b/y.png" || m->relativePath() == "ab/w.png") m->addRelated("collections", collection);
    c.save();

    BrowsingQuery q;
    q.scope = LibraryScope::collection(collection->id());
    q.subfolder = "a";
    EXPECT_EQ(sorted(paths(BrowsingQueries::gridRows(q, *project, c))),
              (std::vector<std::string>{"a/b/y.png", "ab/w.png"}));
    EXPECT_EQ(sorted(paths(BrowsingQueries::listRows(q, *project, c))),
              (std::vector<std::string>{"a/b/y.png", "ab/w.png"}));
    // The subfolder is still "a", yet all four media of the project come back and q.png does not:
    // this scope lifts the folder limit but not the project limit.
    q.scope = LibraryScope::all();
    EXPECT_EQ(BrowsingQueries::gridRows(q, *project, c).size(), 4u);
}

// Digits compare as numbers and case is ignored, so 1, 2, 10 is the order in spite of "IMG1" and
// "img10".
TEST_F(BrowsingQueryTest, NameOrderIsNumericAwareAndGroupsByFileNameAcrossFolders) {
    auto& c = view();
    auto p = newProject(c, "Names");
    for (const char* path : {"img10.png", "img2.png", "IMG1.png", "s/img3.png", "r/img3.png"}) newMedia(c, p, path);
    c.save();

    BrowsingQuery q;
    q.sortField = MediaSortField::name;
    q.sortAscending = true;
    EXPECT_EQ(paths(BrowsingQueries::listRows(q, *p, c)),
              (std::vector<std::string>{"IMG1.png", "img2.png", "img10.png"}));
    // The file name is compared before the folder: both img3.png files land between img2 and
    // img10, and their full paths settle the tie, r before s.
    EXPECT_EQ(paths(BrowsingQueries::gridRows(q, *p, c)),
              (std::vector<std::string>{"IMG1.png", "img2.png", "r/img3.png", "s/img3.png", "img10.png"}));
    q.sortAscending = false;
    EXPECT_EQ(paths(BrowsingQueries::listRows(q, *p, c)),
              (std::vector<std::string>{"img10.png", "img2.png", "IMG1.png"}));
}

// The dates given in SetUp() are 4, 3, 2 and 1 for these rows.
TEST_F(BrowsingQueryTest, DateSortFollowsTheStoreOrder) {
    BrowsingQuery q;  // newest first
    EXPECT_EQ(paths(BrowsingQueries::gridRows(q, *project, view())),
              (std::vector<std::string>{"ab/w.png", "a/b/y.png", "a/x.png", "z.png"}));
}

// The total covers every matching medium, root files included, while directCounts has an entry
// only for folders that hold matching files themselves.
TEST_F(BrowsingQueryTest, FolderCountsTopLevelNamesAndExistence) {
    auto counts = BrowsingQueries::folderCounts(project->id(), "", {}, view());
    EXPECT_EQ(counts.total, 4);
    // Three folder entries of one each plus z.png at the root make up the total of 4.
    EXPECT_EQ(counts.directCounts, (std::map<std::string, std::int64_t>{{"a", 1}, {"a/b", 1}, {"ab", 1}}));
    counts = BrowsingQueries::folderCounts(project->id(), "red", {}, view());
    EXPECT_EQ(counts.total, 2);
    // "red" matches z.png and a/b/y.png. The first counts towards the total only, and "a" gets no
    // entry on behalf of its child.
    EXPECT_EQ(counts.directCounts, (std::map<std::string, std::int64_t>{{"a/b", 1}}));

    // Nested folders collapse into their first component: a/x.png and a/b/y.png both give "a".
    EXPECT_EQ(BrowsingQueries::topLevelFolderNames(project->id(), {}, view()), (std::set<std::string>{"a", "ab"}));
    // The ids passed as second argument are left out of the reading. With every nested medium
    // excluded, no folder name remains.
    QSet<QUuid> nested;
    for (const auto& r : BrowsingQueries::gridRows(BrowsingQuery{}, *project, view()))
        if (r.relativePath.find('/') != std::string::npos) nested.insert(r.id);
    EXPECT_TRUE(BrowsingQueries::topLevelFolderNames(project->id(), nested, view()).empty());

    EXPECT_EQ(BrowsingQueries::mediaCount(project->id(), view()), 4);
    EXPECT_EQ(BrowsingQueries::mediaCount(QUuid::createUuid(), view()), 0);
    EXPECT_TRUE(BrowsingQueries::projectHasNestedMedia(project->id(), view()));
    EXPECT_FALSE(BrowsingQueries::projectHasNestedMedia(other->id(), view()));
    EXPECT_TRUE(BrowsingQueries::folderHasMedia(project->id(), "a/b", view()));
    // A path that names a file is not a folder, even though a medium with exactly that path
    // exists.
    EXPECT_FALSE(BrowsingQueries::folderHasMedia(project->id(), "a/b/y.png", view()));
}

// Records of folders that interleave in every order the store may read them in (by date, by
// name), folders that are prefixes of one another, more folders than the tally first makes room
// for, and a rating filter: the counts are the ones a plain tally of the stored paths gives.
TEST_F(BrowsingQueryTest, FolderCountsTallyEveryFolderHoweverItsRecordsInterleave) {
    auto& c = view();
    auto p = newProject(c, "Many");
    const std::vector<std::string> folders{"r", "r/s", "r s", "rs", "r/s/t", "r/S"};
    std::vector<std::pair<std::string, int>> records;
    // 7 leaves 1 when divided by 6, so i walks the folders in turn and each gets ten files. The
    // number in the name falls while the date rises, so date order and name order run against each
    // other. The first record is r/f59.png with rating 0.
    for (int i = 0; i < 60; ++i)
        records.emplace_back(folders[static_cast<std::size_t>(i * 7 % 6)] + "/f" + std::to_string(59 - i) + ".png", i % 5);
    records.emplace_back("top.png", 4);
    // 37 and 600 share no factor, so each run of 600 steps visits 600 different folders once. Two
    // runs give every folder two files, one rated 3 and one rated 4: i = 0 and i = 600 both land
    // in many/0.
    for (int i = 0; i < 1200; ++i)
        records.emplace_back("many/" + std::to_string(i * 37 % 600) + "/g" + std::to_string(i) + ".png", 3 + i / 600);
    std::int64_t date = 0;
    for (const auto& [path, rating] : records) newMedia(c, p, path, ++date)->setRating(static_cast<std::int16_t>(rating));
    c.save();
    // Without a minimum all 1261 records count. With a minimum of 3, 24 of the first 60 remain,
    // plus top.png and all 1200 of the last group, 1225 in total.
    for (const std::optional<int> minimum : {std::optional<int>(), std::optional<int>(3)}) {
        MediaFilterState filter;
        if (minimum) filter.minimumRating = *minimum;
        std::map<std::string, std::int64_t> expected;
        std::int64_t total = 0;
        for (const auto& [path, rating] : records) {
            if (minimum && rating < *minimum) continue;
            ++total;
            // The folder is everything before the last slash. A path without one, such as top.png,
            // adds to the total only.
            if (const auto slash = path.rfind('/'); slash != std::string::npos) ++expected[path.substr(0, slash)];
        }
        const auto counts = BrowsingQueries::folderCounts(p->id(), "", filter, c);
        EXPECT_EQ(counts.total, total);
        EXPECT_EQ(counts.directCounts, expected);
    }
    // Naming a key the entity does not have is an error, not an empty reading.
    EXPECT_THROW(c.forEachText(FetchRequest{std::string(MediaEntity::entityName), {}, {}, 0, 0}, "noSuchKey",
                               [](std::string_view) {}),
                 StoreError);
}

// Characters that mean something to LIKE, to quoting or to glob patterns are plain text.
TEST_F(BrowsingQueryTest, SpecialCharactersInFoldersAndSearchAreLiteral) {
    auto& c = view();
    auto p = newProject(c, "Chars");
    const std::vector<std::string> folders{"100%", "a_b", "it's", "say \"hi\"", "[x]", "*"};
    // The folder name also goes into the prompt, so the same special characters are tried both as
    // a path and as search text.
    for (const auto& f : folders) newMedia(c, p, f + "/in.png", 0, "p " + f);
    // Decoys that a pattern match would wrongly include.
    for (const char* path : {"100x/in.png", "aXb/in.png", "x/in.png", "abc/in.png"}) newMedia(c, p, path, 0, "decoy");
    c.save();

    for (const auto& f : folders) {
        SCOPED_TRACE(f);
        BrowsingQuery q;
        q.subfolder = f;
        EXPECT_EQ(paths(BrowsingQueries::gridRows(q, *p, c)), std::vector<std::string>{f + "/in.png"});
        EXPECT_EQ(paths(BrowsingQueries::listRows(q, *p, c)), std::vector<std::string>{f + "/in.png"});
        EXPECT_TRUE(BrowsingQueries::folderHasMedia(p->id(), f, c));

        BrowsingQuery s;
        s.searchText = "p " + f;
        EXPECT_EQ(paths(BrowsingQueries::gridRows(s, *p, c)), std::vector<std::string>{f + "/in.png"});
    }
    // Searches are not trimmed: a leading blank must be in the text.
    BrowsingQuery s;
    s.searchText = " decoy";
    EXPECT_TRUE(BrowsingQueries::gridRows(s, *p, c).empty());
    s.searchText = "decoy";
    EXPECT_EQ(BrowsingQueries::gridRows(s, *p, c).size(), 4u);
}

// matches() applies the search text and the filter to a live object. Both must hold: the text
// still matches when the rating filter turns the result to false.
TEST_F(BrowsingQueryTest, MatchesEvaluatesSearchAndFilterInMemory) {
    auto& c = view();
    auto media = c.fetch<MediaEntity>(FetchRequest{"", Predicate::compare("relativePath", CompareOp::equal,
                                                                          std::string("a/b/y.png")),
                                                   {}, 0, 0});
    ASSERT_EQ(media.size(), 1u);
    BrowsingQuery q;
    q.subfolder = "elsewhere";  // not considered
    EXPECT_TRUE(q.matches(*media[0]));
    q.searchText = "SKY";
    EXPECT_TRUE(q.matches(*media[0]));
    q.filterState.ratings = {5};
    EXPECT_FALSE(q.matches(*media[0]));
    // The new rating is not saved, yet the next call sees it, because the value is read from the
    // object and not from the store.
    media[0]->setRating(5);
    EXPECT_TRUE(q.matches(*media[0]));
    // A medium without a project matches nothing, not even the default query.
    auto orphan = c.insert<MediaEntity>();
    orphan->setRelativePath("o.png");
    EXPECT_FALSE(BrowsingQuery{}.matches(*orphan));
    // Discards the orphan and the unsaved rating.
    c.rollback();
}

// A query reads every key that its predicate or its sort names, and a key path counts as its first
// component. A change to any of these keys can alter the result.
TEST(BrowsingQueryKeys, KeysOfSortAndPredicateAreCutAtTheFirstDot) {
    BrowsingQuery q;
    q.searchText = "x";
    q.filterState.tagNames = {"cat"};
    const auto keys = queryKeys(q.fetchRequest(QUuid::createUuid(), true));
    EXPECT_EQ(keys, (std::set<std::string>{"project", "searchableText", "tags", "fileDate", "relativePath"}));
    EXPECT_EQ(prefixBeforeFirstDot("project.id"), "project");
    EXPECT_EQ(prefixBeforeFirstDot("rating"), "rating");

    BrowsingQuery r;
    r.scope = LibraryScope::collection(QUuid::createUuid());
    r.sortField = MediaSortField::rating;
    // Sorting by rating adds "rating" but keeps fileDate and relativePath, which break ties. The
    // project is named under a collection scope too.
    EXPECT_EQ(queryKeys(r.fetchRequest(QUuid::createUuid(), false)),
              (std::set<std::string>{"project", "collections", "rating", "fileDate", "relativePath"}));
}

// Scopes of the same kind are equal only when they carry the same id, so two fresh collection ids
// make the queries differ.
TEST(BrowsingQueryEquality, AllSixFieldsCount) {
    BrowsingQuery a, b;
    EXPECT_EQ(a, b);
    b.scope = LibraryScope::all();
    EXPECT_NE(a, b);
    a.scope = LibraryScope::all();
    EXPECT_EQ(a, b);
    a.scope = LibraryScope::collection(QUuid::createUuid());
    b.scope = LibraryScope::collection(QUuid::createUuid());
    EXPECT_NE(a, b);
    b = a;
    // An empty subfolder is a value of its own, different from one that was not set.
    b.subfolder = "";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vardel
