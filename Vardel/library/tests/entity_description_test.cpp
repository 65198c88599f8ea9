#include "Vardel/store/tests/store_fixture.h"

#include "Vardel/browsing/browsing_query.h"
#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/engine/sqlite_database.h"
#include "Vardel/store/schema/tag_entity.h"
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

// Takes a store of the current schema back to the layout it had at an earlier version, step by
// step, as the store of an older build would have left it.
void revertTo(SqliteConnection& c, std::int64_t version) {
    const std::map<std::int64_t, std::string> undo{
        {6, "DROP INDEX media_tags_tag_media; CREATE INDEX media_tags_tag ON media_tags(tag);"},
        {7, "DROP INDEX media_facets; CREATE INDEX media_facets "
            "ON media(project, mediaType, sourcePlatform, model, sampler, colorLabel, rating);"},
        {8, "DROP TRIGGER tag_usage_tagged; DROP TRIGGER tag_usage_untagged; DROP TRIGGER tag_usage_media_deleted; "
            "DROP TRIGGER tag_usage_media_moved; DROP TABLE tag_usage;"},
        {9, "DROP INDEX generation_history_newest; "
            "CREATE INDEX generation_history_project ON generation_history(project);"},
    };
    ASSERT_EQ(undo.rbegin()->first, currentSchemaVersion()) << "a newer step needs its undo here";
    for (std::int64_t v = currentSchemaVersion(); v > version; --v) c.execute(undo.at(v));
    c.execute(fmt::format("PRAGMA user_version = {}", version));
}

std::vector<std::string> indexColumns(SqliteConnection& c, const std::string& index) {
    auto s = c.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    s.bind(1, index);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.columnText(0));
    return out;
}

// Writes a store with a project "p" holding the first inProject of count media and a project
// "other" holding the rest, each medium at prefix + "m<i>.png", and the tags given by media index.
struct TaggedStore {
    QUuid project, other;
};
TaggedStore writeTaggedStore(const std::filesystem::path& path, int count, int inProject, const std::string& prefix,
                             const std::vector<std::pair<std::string, std::vector<int>>>& tagged) {
    auto store = LibraryStore::openFile(path);
    auto& view = store->viewContext();
    auto project = view.insert<ProjectEntity>();
    project->setName("p");
    auto other = view.insert<ProjectEntity>();
    other->setName("other");
    std::vector<std::shared_ptr<MediaEntity>> media;
    for (int i = 0; i < count; ++i) {
        auto m = view.insert<MediaEntity>();
        MediaMetadata md;
        md.relativePath = prefix + "m" + std::to_string(i) + ".png";
        m->apply(md);
        m->setProject(i < inProject ? project : other);
        media.push_back(m);
    }
    view.save();
    TagService tags(view);
    for (const auto& [name, indices] : tagged) {
        std::vector<std::shared_ptr<MediaEntity>> chosen;
        for (int i : indices) chosen.push_back(media[static_cast<std::size_t>(i)]);
        tags.addTag(name, chosen);
    }
    const TaggedStore written{project->id(), other->id()};
    store->close();
    return written;
}

}  // namespace

// A store of the schema before the covering tag index: its join rows stay, the index on the tag
// alone is replaced, and tag counts and tag filters answer as before.
TEST(SchemaMigration, TagIndexStepKeepsJoinRowsAndAnswers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    const QUuid projectId =
        writeTaggedStore(path, 12, 9, "", {{"Cat", {0, 1, 2, 9}}, {"dog", {2, 10}}, {"bird", {11}}}).project;
    const std::int64_t current = currentSchemaVersion();
    {
        SqliteConnection c(path.string(), {});
        revertTo(c, 5);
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

// A store from before the kept tag counts and the widened facet index: opening it fills the counts
// from the join rows already there, and they follow later changes.
TEST(SchemaMigration, TagUsageStepCountsExistingJoinRows) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    const auto [projectId, otherId] = writeTaggedStore(path, 8, 5, "a/", {{"Cat", {0, 1, 5}}, {"dog", {1, 6, 7}}});
    {
        SqliteConnection c(path.string(), {});
        revertTo(c, 6);
    }
    ASSERT_EQ(LibraryStore::storedSchemaVersion(path), 6);
    auto store = LibraryStore::openFile(path);
    auto& view = store->viewContext();
    auto& c = view.connection();
    EXPECT_EQ(c.scalarInt("PRAGMA user_version"), currentSchemaVersion());
    EXPECT_EQ(indexColumns(c, "media_facets"),
              (std::vector<std::string>{"project", "mediaType", "sourcePlatform", "model", "sampler", "colorLabel",
                                        "rating", "relativePath"}));
    const auto usage = [&](const QUuid& project) {
        std::map<std::string, std::int64_t> out;
        for (const auto& tag : BrowsingQueries::tagUsage(project, view)) out[tag.name] = tag.count;
        return out;
    };
    EXPECT_EQ(usage(projectId), (std::map<std::string, std::int64_t>{{"Cat", 2}, {"dog", 1}}));
    EXPECT_EQ(usage(otherId), (std::map<std::string, std::int64_t>{{"Cat", 1}, {"dog", 2}}));
    EXPECT_EQ(usage(projectId), tagCounts(c, projectId));

    // The triggers came with the step.
    auto fresh = view.insert<MediaEntity>();
    MediaMetadata md;
    md.relativePath = "b.png";
    fresh->apply(md);
    fresh->setProject(std::static_pointer_cast<ProjectEntity>(view.objectWithId(ProjectEntity::entityName, projectId)));
    view.save();
    TagService(view).addTag("dog", {fresh});
    EXPECT_EQ(usage(projectId), (std::map<std::string, std::int64_t>{{"Cat", 2}, {"dog", 2}}));
}

// A store from before the history's own index: opening it replaces the index on the project alone,
// and a project's history is read newest first, equal creation times by their end, from the index
// without a sort of the rows.
TEST(SchemaMigration, HistoryIndexStepReadsAProjectsHistoryNewestFirstWithoutSorting) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'741'770'000'000, Qt::UTC);
    QUuid projectId;
    {
        auto store = LibraryStore::openFile(path);
        auto& view = store->viewContext();
        auto project = view.insert<ProjectEntity>();
        project->setName("p");
        auto other = view.insert<ProjectEntity>();
        other->setName("other");
        const struct {
            int created;
            std::optional<int> completed;
            bool mine;
            const char* prompt;
        } rows[] = {{10, 50, true, "b"}, {30, 40, true, "d"},    {10, 70, true, "a"},
                    {20, {}, true, "c"}, {40, 45, false, "x"}, {10, {}, true, "e"}};
        for (const auto& r : rows) {
            auto row = view.insert<GenerationHistoryEntity>();
            GenerationRecord record;
            record.createdAt = t0.addSecs(r.created);
            if (r.completed) record.completedAt = t0.addSecs(*r.completed);
            record.templateName = "Z-Image Turbo";
            record.provider = "Local";
            record.promptSummary = std::string(r.prompt);
            record.status = "completed";
            row->update(record);
            row->setRelatedObject("project", r.mine ? project : other);
        }
        view.save();
        projectId = project->id();
        store->close();
    }
    {
        SqliteConnection c(path.string(), {});
        revertTo(c, 8);
        ASSERT_EQ(indexCount(c, "generation_history_project"), 1);
    }
    auto store = LibraryStore::openFile(path);
    auto& view = store->viewContext();
    auto& c = view.connection();
    EXPECT_EQ(c.scalarInt("PRAGMA user_version"), currentSchemaVersion());
    EXPECT_EQ(indexCount(c, "generation_history_project"), 0);
    EXPECT_EQ(indexColumns(c, "generation_history_newest"),
              (std::vector<std::string>{"project", "createdAt", "completedAt"}));

    auto plan = c.prepare("EXPLAIN QUERY PLAN SELECT e.id, e.promptSummary FROM generation_history e "
                          "WHERE e.project = ? ORDER BY e.createdAt DESC, e.completedAt DESC");
    plan.bind(1, uuidBlob(projectId));
    std::string steps;
    while (plan.step()) steps += plan.columnText(3) + "; ";
    EXPECT_NE(steps.find("generation_history_newest"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;

    FetchRequest request;
    request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(projectId));
    request.sortDescriptors = {{"createdAt", false}, {"completedAt", false}};
    std::vector<std::string> prompts;
    for (const auto& e : view.fetch<GenerationHistoryEntity>(request)) prompts.push_back(e->promptSummary().value_or(""));
    EXPECT_EQ(prompts, (std::vector<std::string>{"d", "c", "a", "b", "e"}));
}
