#include "store_fixture.h"

#include "Vardel/library/entity_description.h"
#include "Vardel/library/sqlite_database.h"
#include "Vardel/library/tag_entity.h"
#include "Vardel/library/tag_service.h"

#include <fmt/format.h>

#include <map>

using namespace vardel;

namespace {

std::int64_t indexCount(SqliteConnection& c, const std::string& name) {
    auto s = c.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
    s.bind(1, name);
    s.step();
    return s.columnInt(0);
}

// Tag name -> number of records of the project that carry it, read the way the filter panel
// counts tags.
std::map<std::string, std::int64_t> tagCounts(SqliteConnection& c, const QUuid& project) {
    auto s = c.prepare(
        "SELECT t.name, COUNT(*) FROM media_tags j JOIN tag t ON t.id = j.tag JOIN media e ON e.id = j.media "
        "WHERE e.project = ? GROUP BY t.id");
    s.bind(1, uuidBlob(project));
    std::map<std::string, std::int64_t> out;
    while (s.step()) out[s.columnText(0)] = s.columnInt(1);
    return out;
}

}  // namespace

// A store of the schema before the covering tag index: its join rows stay, the index on the tag
// alone is replaced, and tag counts and tag filters answer as before.
TEST(SchemaMigration, TagIndexStepKeepsJoinRowsAndAnswers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    QUuid projectId;
    {
        auto store = LibraryStore::openFile(path);
        auto& view = store->viewContext();
        auto project = view.insert<ProjectEntity>();
        project->setName("p");
        projectId = project->id();
        auto other = view.insert<ProjectEntity>();
        other->setName("other");
        std::vector<std::shared_ptr<MediaEntity>> media;
        for (int i = 0; i < 12; ++i) {
            auto m = view.insert<MediaEntity>();
            MediaMetadata md;
            md.relativePath = "m" + std::to_string(i) + ".png";
            m->apply(md);
            m->setProject(i < 9 ? project : other);
            media.push_back(m);
        }
        view.save();
        TagService tags(view);
        tags.addTag("Cat", {media[0], media[1], media[2], media[9]});
        tags.addTag("dog", {media[2], media[10]});
        tags.addTag("bird", {media[11]});
        store->close();
    }
    const std::int64_t current = currentSchemaVersion();
    {
        // Back to the layout of the step before.
        SqliteConnection c(path.string(), {});
        c.execute("DROP INDEX media_tags_tag_media; CREATE INDEX media_tags_tag ON media_tags(tag);");
        c.execute(fmt::format("PRAGMA user_version = {}", current - 1));
    }
    auto store = LibraryStore::openFile(path);
    auto& c = store->viewContext().connection();
    EXPECT_EQ(c.scalarInt("PRAGMA user_version"), current);
    EXPECT_EQ(indexCount(c, "media_tags_tag_media"), 1);
    EXPECT_EQ(indexCount(c, "media_tags_tag"), 0);
    EXPECT_EQ(c.scalarInt("SELECT count(*) FROM media_tags"), 7);
    EXPECT_EQ(tagCounts(c, projectId), (std::map<std::string, std::int64_t>{{"Cat", 3}, {"dog", 1}}));

    FetchRequest tagged;
    tagged.entityName = "MediaEntity";
    tagged.predicate = Predicate::andOf(
        {Predicate::compare("project", CompareOp::equal, uuidBlob(projectId)),
         Predicate::orOf({Predicate::any("tags", "name", CompareOp::equal, std::string("CAT"), caseInsensitive),
                          Predicate::any("tags", "name", CompareOp::equal, std::string("Dog"), caseInsensitive)})});
    EXPECT_EQ(store->viewContext().count(tagged), 3);

    // Deleting a tag still clears its join rows through the index that now leads with the tag.
    auto bird = store->viewContext().fetchFirst<TagEntity>(
        Predicate::compare("name", CompareOp::equal, std::string("bird")));
    ASSERT_TRUE(bird);
    store->viewContext().deleteObject(bird);
    store->viewContext().save();
    EXPECT_EQ(c.scalarInt("SELECT count(*) FROM media_tags"), 6);
}
