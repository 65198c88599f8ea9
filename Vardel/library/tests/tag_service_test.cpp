/*
 * Covers how TagService adds, removes, lists and merges tags on media records, and how tagNames
 * splits a comma-separated list. Tests change records through the view context and then read the
 * tag rows through a background context, so they see what was saved. Two results are followed
 * throughout: which spelling of a tag survives when names differ only in case, and whether a tag
 * row goes away once no record uses it. Some tests also read a record's searchable text, which has
 * to follow its tags.
 */
#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/tag_entity.h"
#include "Vardel/library/tag_service.h"

using namespace vardel;
using vardel::testing::StoreTest;

namespace {
namespace tag_service_test {

class TagServiceTest : public StoreTest {
protected:
    // Makes n saved records named m0.png, m1.png and so on; the searchable texts expected below
    // begin with these names.
    std::vector<std::shared_ptr<MediaEntity>> media(int n) {
        std::vector<std::shared_ptr<MediaEntity>> out;
        for (int i = 0; i < n; ++i) out.push_back(newMedia(store->viewContext(), "m" + std::to_string(i) + ".png"));
        store->viewContext().save();
        return out;
    }
    // Reads the names from a new context and sorts them, so expected lists can be written in a
    // fixed order.
    std::vector<std::string> storedTagNames() {
        std::vector<std::string> names;
        FetchRequest r;
        r.entityName = "TagEntity";
        r.sortDescriptors = {{"name"}};
        for (const auto& row : store->newBackgroundContext()->fetchValues(r, {"name"}))
            names.push_back(std::get<std::string>(row[0]));
        return names;
    }
    std::vector<std::string> tagsOf(const std::shared_ptr<MediaEntity>& m) {
        std::vector<std::string> names;
        for (const auto& t : m->tags()) names.push_back(t->name());
        return names;
    }
};

TEST_P(TagServiceTest, AddingTrimsReusesAndKeepsTheFirstSpelling) {
    TagService service(store->viewContext());
    auto m = media(4);
    service.addTag("  Portrait \n", {m[0], m[1]});
    service.addTag("portrait", {m[2]});
    EXPECT_EQ(storedTagNames(), std::vector<std::string>{"Portrait"});
    EXPECT_EQ(tagsOf(m[2]), std::vector<std::string>{"Portrait"});
    // Searchable text is the file name and then the tags in lower case, joined by "|", even though
    // the tag itself keeps its capital.
    EXPECT_EQ(m[2]->searchableText(), "m2.png|portrait");
    // A no-break space and an ideographic space trim to nothing, so no tag is made. A proper name
    // with no records, as in the next call, makes none either.
    service.addTag("\u00A0\u3000", {m[3]});
    service.addTag("Unused", {});
    EXPECT_EQ(storedTagNames(), std::vector<std::string>{"Portrait"});
    // The stored rows reflect the relationship.
    auto reader = store->newBackgroundContext();
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = Predicate::any("tags", "name", CompareOp::equal, std::string("PORTRAIT"), caseInsensitive);
    EXPECT_EQ(reader->count(r), 3);
}

TEST_P(TagServiceTest, RemovingDeletesTheTagOnlyWithItsLastRecord) {
    TagService service(store->viewContext());
    auto m = media(3);
    service.addTag("cat", {m[0], m[1]});
    // The id is taken while a record still carries the tag, since the second removal deletes the
    // tag itself.
    const QUuid id = m[0]->tags().front()->id();
    service.removeTag(id, {m[0]});
    EXPECT_EQ(storedTagNames(), std::vector<std::string>{"cat"});
    EXPECT_EQ(m[0]->searchableText(), "m0.png");
    service.removeTag(id, {m[1]});
    EXPECT_TRUE(storedTagNames().empty());

    ScopedLogCapture logs;
    const QUuid missing = QUuid::createUuid();
    // An unknown id is no error for the caller; it leaves one log line with the id in upper case
    // and without braces.
    service.removeTag(missing, {m[2]});
    const auto lines = logs.lines("CoreData");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "Could not find tag: " + missing.toString(QUuid::WithoutBraces).toUpper().toStdString());
}

TEST_P(TagServiceTest, AnUnusedTagTakesTheNextSpelling) {
    TagService service(store->viewContext());
    auto m = media(2);
    service.addTag("cat", {m[0]});
    auto& view = store->viewContext();
    // Goes past the service on purpose: removeTag would delete the tag along with its last record.
    m[0]->removeTagsObject(m[0]->tags().front());  // leaves the tag without records
    view.save();
    service.addTag("CAT", {m[1]});
    EXPECT_EQ(storedTagNames(), std::vector<std::string>{"CAT"});
}

TEST_P(TagServiceTest, UsedTagNamesInStandardOrder) {
    TagService service(store->viewContext());
    auto m = media(2);
    // The last name holds characters that act as wildcards or quotes in SQL, so it has to pass
    // through as plain text.
    for (const char* name : {"tag10", "tag2", "Tag1", "% _ ' \" [ *"}) service.addTag(name, {m[0]});
    auto& view = store->viewContext();
    auto orphan = view.insert<TagEntity>();
    orphan->setName("orphan");
    view.save();
    // The orphan is left out because no record carries it, and tag2 comes before tag10 because
    // digits compare as numbers.
    EXPECT_EQ(service.usedTagNames(), (std::vector<std::string>{"% _ ' \" [ *", "Tag1", "tag2", "tag10"}));
}

TEST_P(TagServiceTest, CaseDuplicatesMergeIntoTheMostUsedThenPlainFirst) {
    auto& view = store->viewContext();
    auto m = media(7);
    const auto tag = [&](const char* name, std::vector<int> which) {
        auto t = view.insert<TagEntity>();
        t->setName(name);
        for (int i : which) m[static_cast<std::size_t>(i)]->addTagsObject(t);
    };
    tag("Cat", {0, 1, 2});
    tag("cat", {3});
    tag("CAT", {4, 5, 6});
    tag("dog", {0});
    view.save();
    // "Cat" and "CAT" have three records each and "cat" has one. The tie goes to "CAT", since "A"
    // (0x41) sorts before "a" (0x61) in a plain comparison. The result, 2, counts the spellings
    // merged away.
    EXPECT_EQ(TagService::mergeCaseDuplicates(*store->newBackgroundContext()), 2);
    EXPECT_EQ(storedTagNames(), (std::vector<std::string>{"CAT", "dog"}));
    auto reader = store->newBackgroundContext();
    FetchRequest r;
    r.entityName = "MediaEntity";
    r.predicate = Predicate::any("tags", "name", CompareOp::equal, std::string("CAT"));
    // This match is case-sensitive, so a count of 7 means that the records of both other spellings
    // now carry "CAT".
    EXPECT_EQ(reader->count(r), 7);
    auto first = reader->fetchFirst<MediaEntity>(Predicate::compare("relativePath", CompareOp::equal, std::string("m0.png")));
    ASSERT_TRUE(first);
    // Merging also rewrites the searchable text of a record that changed tags, here with the
    // surviving tag after "dog".
    EXPECT_EQ(first->searchableText(), "m0.png|dog|cat");
    // A second run finds nothing left to merge.
    EXPECT_EQ(TagService::mergeCaseDuplicates(*store->newBackgroundContext()), 0);
}

INSTANTIATE_TEST_SUITE_P(Store, TagServiceTest, ::testing::Values(false, true), vardel::testing::storeKind);

TEST(TagNames, SplitsTrimsAndKeepsFirstForms) {
    // "dog" and "CAT" repeat earlier names apart from case, so the first forms stay; the empty
    // piece between the two commas is dropped.
    EXPECT_EQ(tagNames("cat, Dog,,dog , CAT"), (std::vector<std::string>{"cat", "Dog"}));
    EXPECT_EQ(tagNames(" ,\u00A0, "), std::vector<std::string>{});
    // Lower case leaves "ß" as it is and turns "SS" into "ss". Full case folding would turn both
    // into "ss" and lose one.
    EXPECT_EQ(tagNames("ß,SS"), (std::vector<std::string>{"ß", "SS"})) << "lower-case forms differ";
}

}  // namespace tag_service_test
}  // namespace
