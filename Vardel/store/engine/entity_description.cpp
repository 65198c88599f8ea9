/*
 * Holds the library's model twice: as static descriptions that drive the records, and as the SQL
 * steps that build the matching tables. Each description() lists its attributes by position;
 * ManagedObject keeps its values in that same order, so a position found by attributeIndex serves
 * for both. The make pointer lets code that knows only a description create the right record type.
 * An attribute's name, type and optional flag must agree with the column that the steps create for
 * it: optional stands for a column that allows NULL.
 */
#include "Vardel/store/engine/entity_description.h"

#include "Vardel/store/schema/collection_entity.h"
#include "Vardel/store/schema/generation_history_entity.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/prompt_snippet_entity.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/store/schema/tag_entity.h"

namespace vardel {

// Compares names exactly, in a linear scan. The result also indexes ManagedObject's values, so
// callers must test for -1 before using it. In TagEntity, "name" gives 1 and "media" gives -1,
// because to-many relationships are not attributes.
int EntityDescription::attributeIndex(std::string_view attribute) const {
    for (std::size_t i = 0; i < attributes.size(); ++i)
        if (attributes[i].name == attribute) return static_cast<int>(i);
    return -1;
}

// Finds to-many relationships only: a to-one link such as the "project" of MediaEntity is an
// attribute and gives null here. The pointer leads into the description's own vector and is good
// for as long as the description lives.
const RelationshipDescription* EntityDescription::relationship(std::string_view relationshipName) const {
    for (const auto& r : relationships)
        if (r.name == relationshipName) return &r;
    return nullptr;
}

namespace {

using T = AttributeType;

// Each description stores the address of one instance as its make. A null row gives a new record
// with defaults; otherwise the values are moved out of the caller's vector, which must not be read
// for them afterwards. The row needs one value per attribute, in the description's order.
template <typename E>
std::shared_ptr<ManagedObject> makeObject(std::vector<Value>* row) {
    return row ? std::make_shared<E>(std::move(*row)) : std::make_shared<E>();
}

}  // namespace

// The static is built on the first call, once even when threads race for it, and later calls
// return the same object, so a record can keep its address. The four relationships have no join
// table: their fifth field, "project", names the to-one attribute in the related entity. A
// project's media are thus the media rows whose project column holds its id.
const EntityDescription& ProjectEntity::description() {
    static const EntityDescription d{
        "ProjectEntity",
        "project",
        {{"id", T::uuid},
         {"name", T::text},
         {"folderPath", T::text, true},
         {"folderBookmark", T::bytes},
         {"lastOpenedAt", T::date, true},
         {"pinnedAt", T::date, true},
         {"lastSelectedSubfolder", T::text, true},
         {"lastSelectedImageID", T::uuid, true}},
        {{"media", "MediaEntity", "", "", "project", "project"},
         {"generationHistory", "GenerationHistoryEntity", "", "", "project", "project"},
         {"savedViews", "SavedViewEntity", "", "", "project", "project"},
         {"collections", "CollectionEntity", "", "", "project", "project"}},
        &makeObject<ProjectEntity>};
    return d;
}

// The entry for fileDateNanoseconds stands last, after "project", and is optional: a later schema
// step adds its column to existing tables, whose rows then hold NULL in it. Appending keeps the
// positions of the others, which matters to callers of ManagedObject's accessors that take a
// position: project stays at 39 and the new entry gets 40.
const EntityDescription& MediaEntity::description() {
    static const EntityDescription d{
        "MediaEntity",
        "media",
        {{"id", T::uuid},
         {"relativePath", T::text},
         {"createdAt", T::date},
         {"fileDate", T::date, true},
         {"fileSize", T::int64},
         {"fileHash", T::text, true},
         {"aspectRatio", T::text},
         {"width", T::int32},
         {"height", T::int32},
         {"mediaType", T::text, true},
         {"duration", T::real},
         {"frameRate", T::real},
         {"codec", T::text, true},
         {"sourcePlatform", T::text},
         {"prompt", T::text, true},
         {"negativePrompt", T::text, true},
         {"sampler", T::text, true},
         {"scheduler", T::text, true},
         {"seed", T::text, true},
         {"model", T::text, true},
         {"steps", T::int32},
         {"guidanceScale", T::real},
         {"denoise", T::real},
         {"originalPrompt", T::text, true},
         {"originalNegativePrompt", T::text, true},
         {"originalSampler", T::text, true},
         {"originalScheduler", T::text, true},
         {"originalSeed", T::text, true},
         {"originalModel", T::text, true},
         {"originalSteps", T::int32},
         {"originalGuidanceScale", T::real},
         {"originalDenoise", T::real},
         {"hasUserEdits", T::boolean},
         {"editedFields", T::int32},
         {"metadataVersion", T::int16},
         {"upscaleScale", T::real, true},
         {"rating", T::int16},
         {"colorLabel", T::text, true},
         {"searchableText", T::text, true},
         {"project", T::toOne, true, "ProjectEntity"},
         {"fileDateNanoseconds", T::int64, true}},
        {{"tags", "TagEntity", "media_tags", "media", "tag", "media"},
         {"collections", "CollectionEntity", "collection_media", "media", "collection", "media"}},
        &makeObject<MediaEntity>};
    return d;
}

// The mirror of the "tags" relationship of MediaEntity: the same join table with the two columns
// swapped, so either side finds the same rows. Each side names the other as its inverse, which
// addRelated and removeRelated use to update both loaded sets. A tag has no project, so it can
// serve records of several projects and stays when one of them is removed.
const EntityDescription& TagEntity::description() {
    static const EntityDescription d{"TagEntity",
                                     "tag",
                                     {{"id", T::uuid}, {"name", T::text}},
                                     {{"media", "MediaEntity", "media_tags", "tag", "media", "tags"}},
                                     &makeObject<TagEntity>};
    return d;
}

// A collection belongs to a project by its to-one attribute and holds media through
// collection_media. Deleting a collection cascades to its join rows alone; the media rows stay.
const EntityDescription& CollectionEntity::description() {
    static const EntityDescription d{
        "CollectionEntity",
        "collection",
        {{"id", T::uuid},
         {"name", T::text},
         {"createdAt", T::date, true},
         {"project", T::toOne, true, "ProjectEntity"}},
        {{"media", "MediaEntity", "collection_media", "collection", "media", "collections"}},
        &makeObject<CollectionEntity>};
    return d;
}

// createdAt is required but gets no default: defaultValue leaves dates null and the column is NOT
// NULL, so it must be set before a new view is saved. queryData may stay null.
const EntityDescription& SavedViewEntity::description() {
    static const EntityDescription d{"SavedViewEntity",
                                     "saved_view",
                                     {{"id", T::uuid},
                                      {"name", T::text},
                                      {"createdAt", T::date},
                                      {"queryData", T::bytes, true},
                                      {"project", T::toOne, true, "ProjectEntity"}},
                                     {},
                                     &makeObject<SavedViewEntity>};
    return d;
}

// Snippets have neither a project nor relationships, so removing a project leaves them untouched.
// Their two dates are optional, unlike the createdAt of saved views, and usageCount starts at 0.
const EntityDescription& PromptSnippetEntity::description() {
    static const EntityDescription d{"PromptSnippetEntity",
                                     "prompt_snippet",
                                     {{"id", T::uuid},
                                      {"title", T::text},
                                      {"body", T::text},
                                      {"category", T::text, true},
                                      {"targetField", T::text, true},
                                      {"createdAt", T::date, true},
                                      {"updatedAt", T::date, true},
                                      {"usageCount", T::int32}},
                                     {},
                                     &makeObject<PromptSnippetEntity>};
    return d;
}

// outputPaths is a list kept as JSON text in one column. It is required, and a new record gets
// "[]", so the NOT NULL column is met before the first path exists. createdAt has no such default
// and must be set.
const EntityDescription& GenerationHistoryEntity::description() {
    static const EntityDescription d{"GenerationHistoryEntity",
                                     "generation_history",
                                     {{"id", T::uuid},
                                      {"createdAt", T::date},
                                      {"completedAt", T::date, true},
                                      {"templateID", T::text, true},
                                      {"templateName", T::text},
                                      {"provider", T::text},
                                      {"promptSummary", T::text, true},
                                      {"parametersJSON", T::bytes, true},
                                      {"outputPaths", T::textList},
                                      {"outputSubfolder", T::text, true},
                                      {"status", T::text},
                                      {"errorMessage", T::text, true},
                                      {"project", T::toOne, true, "ProjectEntity"}},
                                     {},
                                     &makeObject<GenerationHistoryEntity>};
    return d;
}

// Each entity has the same pair of constructors: the first fills in default values, the second
// takes over a row read from the store. description() can be called before the base class is built
// because it is static and touches no member.
ProjectEntity::ProjectEntity() : ManagedObject(description()) {}
ProjectEntity::ProjectEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}
MediaEntity::MediaEntity() : ManagedObject(description()) {}
MediaEntity::MediaEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}
TagEntity::TagEntity() : ManagedObject(description()) {}
TagEntity::TagEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}
CollectionEntity::CollectionEntity() : ManagedObject(description()) {}
CollectionEntity::CollectionEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}
SavedViewEntity::SavedViewEntity() : ManagedObject(description()) {}
SavedViewEntity::SavedViewEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}
PromptSnippetEntity::PromptSnippetEntity() : ManagedObject(description()) {}
PromptSnippetEntity::PromptSnippetEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}
GenerationHistoryEntity::GenerationHistoryEntity() : ManagedObject(description()) {}
GenerationHistoryEntity::GenerationHistoryEntity(std::vector<Value> row) : ManagedObject(description(), std::move(row)) {}

// Projects come first because media, collections, saved views and generation history refer to
// project(id), and those foreign keys are not deferred: where SQLite enforces them, a child row
// written before its parent is refused. Tags and snippets refer to no other table. A new entity
// must be added here too, or entityNamed will not find it.
const std::vector<const EntityDescription*>& allEntities() {
    static const std::vector<const EntityDescription*> all{
        &ProjectEntity::description(),    &TagEntity::description(),       &PromptSnippetEntity::description(),
        &MediaEntity::description(),      &CollectionEntity::description(), &SavedViewEntity::description(),
        &GenerationHistoryEntity::description()};
    return all;
}

// Takes the entity's name, not the table's: "TagEntity" is found, "tag" gives null.
const EntityDescription* entityNamed(std::string_view name) {
    for (const auto* e : allEntities())
        if (e->name == name) return e;
    return nullptr;
}

// Every record has a required id, assigned once when it is inserted. A removed project takes its
// media, generation history, collections and saved views with it.
const std::vector<std::string_view>& schemaMigrations() {
    // The position of a step is the version it starts from, so steps may only be appended:
    // changing or moving one would leave existing stores with a schema that new ones do not share.
    // A store at version 7 still needs the last two, the tag_usage counts and the history index.
    // The step that orders by VARDEL_STANDARD needs that collation registered on the connection
    // first, or SQLite refuses the statement.
    static const std::vector<std::string_view> steps{
        R"sql(
CREATE TABLE project (
  id BLOB NOT NULL UNIQUE, name TEXT NOT NULL, folderPath TEXT, folderBookmark BLOB NOT NULL,
  lastOpenedAt REAL, pinnedAt REAL, lastSelectedSubfolder TEXT, lastSelectedImageID BLOB);
CREATE TABLE media (
  id BLOB NOT NULL UNIQUE, relativePath TEXT NOT NULL, createdAt REAL NOT NULL, fileDate REAL,
  fileSize INTEGER NOT NULL, fileHash TEXT, aspectRatio TEXT NOT NULL, width INTEGER NOT NULL,
  height INTEGER NOT NULL, mediaType TEXT, duration REAL NOT NULL, frameRate REAL NOT NULL, codec TEXT,
  sourcePlatform TEXT NOT NULL, prompt TEXT, negativePrompt TEXT, sampler TEXT, scheduler TEXT, seed TEXT,
  model TEXT, steps INTEGER NOT NULL, guidanceScale REAL NOT NULL, denoise REAL NOT NULL,
  originalPrompt TEXT, originalNegativePrompt TEXT, originalSampler TEXT, originalScheduler TEXT,
  originalSeed TEXT, originalModel TEXT, originalSteps INTEGER NOT NULL, originalGuidanceScale REAL NOT NULL,
  originalDenoise REAL NOT NULL, hasUserEdits INTEGER NOT NULL, editedFields INTEGER NOT NULL,
  metadataVersion INTEGER NOT NULL, upscaleScale REAL, rating INTEGER NOT NULL, colorLabel TEXT,
  searchableText TEXT,
  project BLOB REFERENCES project(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX media_project_fileDate ON media(project, fileDate);
CREATE INDEX media_searchableText_null ON media(id) WHERE searchableText IS NULL;
CREATE INDEX media_mediaType_null ON media(id) WHERE mediaType IS NULL;
CREATE TABLE tag (id BLOB NOT NULL UNIQUE, name TEXT NOT NULL);
CREATE TABLE media_tags (
  media BLOB NOT NULL REFERENCES media(id) ON DELETE CASCADE ON UPDATE CASCADE,
  tag BLOB NOT NULL REFERENCES tag(id) ON DELETE CASCADE ON UPDATE CASCADE,
  UNIQUE (media, tag));
CREATE INDEX media_tags_tag ON media_tags(tag);
CREATE TABLE collection (
  id BLOB NOT NULL UNIQUE, name TEXT NOT NULL, createdAt REAL,
  project BLOB REFERENCES project(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX collection_project ON collection(project);
CREATE TABLE collection_media (
  collection BLOB NOT NULL REFERENCES collection(id) ON DELETE CASCADE ON UPDATE CASCADE,
  media BLOB NOT NULL REFERENCES media(id) ON DELETE CASCADE ON UPDATE CASCADE,
  UNIQUE (collection, media));
CREATE INDEX collection_media_media ON collection_media(media);
CREATE TABLE saved_view (
  id BLOB NOT NULL UNIQUE, name TEXT NOT NULL, createdAt REAL NOT NULL, queryData BLOB,
  project BLOB REFERENCES project(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX saved_view_project ON saved_view(project);
CREATE TABLE prompt_snippet (
  id BLOB NOT NULL UNIQUE, title TEXT NOT NULL, body TEXT NOT NULL, category TEXT, targetField TEXT,
  createdAt REAL, updatedAt REAL, usageCount INTEGER NOT NULL);
CREATE TABLE generation_history (
  id BLOB NOT NULL UNIQUE, createdAt REAL NOT NULL, completedAt REAL, templateID TEXT,
  templateName TEXT NOT NULL, provider TEXT NOT NULL, promptSummary TEXT, parametersJSON BLOB,
  outputPaths TEXT NOT NULL, outputSubfolder TEXT, status TEXT NOT NULL, errorMessage TEXT,
  project BLOB REFERENCES project(id) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE INDEX generation_history_project ON generation_history(project);
)sql",
        // Browsing reads: the grid and the search scan a covering index instead of the wide rows,
        // the facet counts of a project another one.
        R"sql(
CREATE INDEX media_browse ON media(project, fileDate, relativePath, id, searchableText);
CREATE INDEX media_facets ON media(project, mediaType, sourcePlatform, model, sampler, colorLabel, rating);
)sql",
        R"sql(
ALTER TABLE media ADD COLUMN fileDateNanoseconds INTEGER;
)sql",
        // Tag counts per project reach the project of each tagged record without reading its row.
        R"sql(
CREATE INDEX media_id_project ON media(id, project);
)sql",
        // The grid orders by date then name, or by name then date, straight from an index. The
        // collation's version is kept so that a changed collation rebuilds these indexes.
        R"sql(
DROP INDEX media_browse;
CREATE INDEX media_browse ON media(project, fileDate DESC, relativePath COLLATE VARDEL_STANDARD, id, searchableText);
CREATE INDEX media_by_name ON media(project, relativePath COLLATE VARDEL_STANDARD, fileDate DESC, id);
CREATE TABLE store_info (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql",
        // Tag counts and tag filters read the tagged record's id beside the tag from one index,
        // without a lookup of each join row; the index on the tag alone is covered by it.
        R"sql(
CREATE INDEX media_tags_tag_media ON media_tags(tag, media);
DROP INDEX IF EXISTS media_tags_tag;
)sql",
        // The folder counts under a facet filter read the path beside the facets from one index,
        // without a lookup of each record's row. The facets keep their order, which the facet
        // counts read in parts by ranges of the leading ones.
        R"sql(
DROP INDEX media_facets;
CREATE INDEX media_facets ON media(project, mediaType, sourcePlatform, model, sampler, colorLabel, rating, relativePath);
)sql",
        // The number of each project's records that carry each tag, kept by triggers as join rows
        // and records come and go and records change project, so that tag counts read one row per
        // tag instead of every join row. Rows that reach zero go. A record's join rows are deleted
        // after the record itself (by the cascade), so a deleted record takes its counts down
        // before it goes; the join rows' own trigger then finds no record and changes nothing.
        // Ids never change, so changes of them are not followed.
        R"sql(
CREATE TABLE tag_usage (
  project BLOB NOT NULL, tag BLOB NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (project, tag)) WITHOUT ROWID;
INSERT INTO tag_usage (project, tag, count)
  SELECT m.project, j.tag, COUNT(*) FROM media_tags j JOIN media m ON m.id = j.media
  WHERE m.project IS NOT NULL GROUP BY m.project, j.tag;
CREATE TRIGGER tag_usage_tagged AFTER INSERT ON media_tags BEGIN
  INSERT INTO tag_usage (project, tag, count)
    SELECT m.project, NEW.tag, 1 FROM media m WHERE m.id = NEW.media AND m.project IS NOT NULL
    ON CONFLICT (project, tag) DO UPDATE SET count = count + 1;
END;
CREATE TRIGGER tag_usage_untagged AFTER DELETE ON media_tags BEGIN
  UPDATE tag_usage SET count = count - 1
    WHERE project = (SELECT m.project FROM media m WHERE m.id = OLD.media) AND tag = OLD.tag;
  DELETE FROM tag_usage
    WHERE project = (SELECT m.project FROM media m WHERE m.id = OLD.media) AND tag = OLD.tag AND count <= 0;
END;
CREATE TRIGGER tag_usage_media_deleted BEFORE DELETE ON media WHEN OLD.project IS NOT NULL BEGIN
  UPDATE tag_usage SET count = count - 1
    WHERE project = OLD.project AND tag IN (SELECT j.tag FROM media_tags j WHERE j.media = OLD.id);
  DELETE FROM tag_usage
    WHERE project = OLD.project AND tag IN (SELECT j.tag FROM media_tags j WHERE j.media = OLD.id) AND count <= 0;
END;
CREATE TRIGGER tag_usage_media_moved AFTER UPDATE OF project ON media WHEN OLD.project IS NOT NEW.project BEGIN
  UPDATE tag_usage SET count = count - 1
    WHERE project = OLD.project AND tag IN (SELECT j.tag FROM media_tags j WHERE j.media = NEW.id);
  DELETE FROM tag_usage
    WHERE project = OLD.project AND tag IN (SELECT j.tag FROM media_tags j WHERE j.media = NEW.id) AND count <= 0;
  INSERT INTO tag_usage (project, tag, count)
    SELECT NEW.project, j.tag, 1 FROM media_tags j WHERE j.media = NEW.id AND NEW.project IS NOT NULL
    ON CONFLICT (project, tag) DO UPDATE SET count = count + 1;
END;
)sql",
        // A project's history is read newest first (the jobs of one press by their end) straight
        // from an index, without sorting the wide rows; it serves the lookups by project as well.
        R"sql(
CREATE INDEX generation_history_newest ON generation_history(project, createdAt DESC, completedAt DESC);
DROP INDEX generation_history_project;
)sql"};
    // A trace of the tag_usage triggers: two records of one project carry a tag, so its count is
    // 2. Untagging one makes it 1; deleting the other makes it 0, and the DELETE that follows the
    // UPDATE in the same trigger removes the row. UNIQUE (media, tag) keeps a pair from counting
    // twice. The upserts select with a WHERE clause, which SQLite needs there to tell ON CONFLICT
    // from a join's ON.
    return steps;
}

// Follows from the list: nine steps give version 9, and appending a step raises it without another
// edit.
std::int64_t currentSchemaVersion() { return static_cast<std::int64_t>(schemaMigrations().size()); }

}  // namespace vardel
