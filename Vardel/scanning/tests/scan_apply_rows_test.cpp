// The rows a first scan's apply writes, read back column for column by a connection of their own,
// against the values each record's metadata gives them.

#include "Vardel/scanning/tests/scan_fixture.h"

#include "Vardel/scanning/scan_library.h"

#include <QDateTime>

#include <sqlite3.h>

#include <cmath>
#include <set>
#include <string>
#include <variant>
#include <vector>

using namespace vardel;
using vardel::testing::ScanTest;

namespace {

using Cell = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// Names the storage class before the value, so a mismatch such as integer 0 against real 0 can be
// read from the failure message. Reals are printed with six decimals, so two that differ by less
// can look alike here.
std::string describe(const Cell& c) {
    switch (c.index()) {
    case 0: return "NULL";
    case 1: return "integer " + std::to_string(std::get<std::int64_t>(c));
    case 2: return "real " + std::to_string(std::get<double>(c));
    case 3: return "text '" + std::get<std::string>(c) + "'";
    default: return "blob of " + std::to_string(std::get<Blob>(c).bytes.size()) + " bytes";
    }
}

// Strict about the storage class: integer 1 and real 1.0 differ, as do NULL and an empty text. Two
// NULLs are equal, unlike in SQL. Reals are compared exactly, without a tolerance.
bool same(const Cell& a, const Cell& b) {
    if (a.index() != b.index()) return false;
    switch (a.index()) {
    case 0: return true;
    case 1: return std::get<std::int64_t>(a) == std::get<std::int64_t>(b);
    case 2: return std::get<double>(a) == std::get<double>(b);
    case 3: return std::get<std::string>(a) == std::get<std::string>(b);
    default: return std::get<Blob>(a).bytes == std::get<Blob>(b).bytes;
    }
}

// The 16 raw bytes of the id, the form in which the id and project columns are compared.
Blob rfc4122(const QUuid& id) {
    const QByteArray bytes = id.toRfc4122();
    return Blob{std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))};
}

// An absent value becomes a NULL cell, while a present but empty string stays a text.
Cell optionalText(const std::optional<std::string>& s) { return s ? Cell(*s) : Cell(); }
Cell optionalReal(const std::optional<double>& d) { return d ? Cell(*d) : Cell(); }

// Every column of the media row with that id, by name, as SQLite holds it; empty without the row.
std::map<std::string, Cell> storedRow(const std::filesystem::path& file, const QUuid& id) {
    sqlite3* db = nullptr;
    std::map<std::string, Cell> row;
    // A read-only connection of its own sees what was committed to the file, not what the context
    // under test holds in memory.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
        sqlite3_close(db);
        return row;
    }
    sqlite3_stmt* s = nullptr;
    // Selecting every column, not a fixed list, lets the caller notice a column it has no expected
    // value for.
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM media WHERE id = ?", -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const QByteArray key = id.toRfc4122();
    sqlite3_bind_blob(s, 1, key.constData(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            Cell cell;
            // The type is asked before any value is fetched, because SQLite's accessors can
            // convert a value to the type they return and would hide how it was stored.
            switch (sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER: cell = static_cast<std::int64_t>(sqlite3_column_int64(s, c)); break;
            case SQLITE_FLOAT: cell = sqlite3_column_double(s, c); break;
            case SQLITE_TEXT:
                // The length comes from SQLite, so a text with a zero byte inside is not cut
                // short.
                cell = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
                break;
            case SQLITE_BLOB: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
                // SQLite returns a null pointer for a blob of no bytes, and a std::string must not
                // be built from that.
                cell = Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)))};
                break;
            }
            // NULL leaves the cell empty but still enters the map below, so an empty map can only
            // mean that no row was read.
            default: break;
            }
            row[sqlite3_column_name(s, c)] = std::move(cell);
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return row;
}

std::int64_t mediaRows(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // Stays at -1 when the file or the query fails, which no real count can equal.
    std::int64_t n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM media", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
}

// One record to store. searchableText is written out by hand, so it checks the stored text
// independently of the code that builds it.
struct Case {
    const char* label;
    MediaMetadata metadata;
    std::string searchableText;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        MediaMetadata m;
        m.relativePath = "renders/Castle At Dusk.png";
        m.aspectRatio = "1:1";
        m.fileDate = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        // The same moment as the line above, in full. The fileDate column holds seconds as a real,
        // 1700000000.123 here, and a double of that size cannot carry nanoseconds; the integer
        // column keeps them.
        m.fileDateNanoseconds = 1700000000123456789;
        m.fileSize = 48213;
        m.prompt = "A Castle at dusk, 42";
        m.negativePrompt = "Blurry";
        m.model = "DreamShaper";
        m.sampler = "Euler a";
        m.scheduler = "Karras";
        m.seed = "42";
        m.steps = 20;
        m.guidanceScale = 7.5;
        m.denoise = 0.35;
        m.sourcePlatform = "automatic1111";
        m.mediaType = "image";
        m.width = 512;
        m.height = 512;
        // The file name without its folder, then prompt, negative prompt, model, sampler and seed,
        // in lower case and joined by bars. The scheduler is not part of it.
        out.push_back({"generation text", m, "castle at dusk.png|a castle at dusk, 42|blurry|dreamshaper|euler a|42"});
    }
    {
        MediaMetadata m;
        m.relativePath = "\u0130STANBUL/\u03a3\u039f\u03a6\u0399\u0391 \u00dcn\u00ef.png";
        m.aspectRatio = "3:2";
        // One whole day, 86400 seconds: the column must still hold a real and not an integer. No
        // nanoseconds are given, so that column is NULL.
        m.fileDate = QDateTime::fromMSecsSinceEpoch(86400000, Qt::UTC);
        m.fileSize = 1;
        m.prompt = "\u00c7AY ve S\u0130M\u0130T";
        m.sourcePlatform = "unknown";
        m.mediaType = "image";
        m.width = 3;
        m.height = 2;
        m.upscaleScale = 2.0;
        m.fileHash = "00ff";
        out.push_back({"non-ASCII texts, no negative prompt", m, "\u03c3\u03bf\u03c6\u03b9\u03b1 \u00fcn\u00ef.png|\u00e7ay ve si\u0307mi\u0307t"});
    }
    {
        MediaMetadata m;
        m.relativePath = "clips/Walk.mp4";
        m.aspectRatio = "16:9";
        m.fileSize = 9000000;
        m.sourcePlatform = "comfyui";
        m.mediaType = "video";
        m.codec = "h264";
        m.duration = 3.25;
        m.frameRate = 23.976;
        m.width = 1920;
        m.height = 1080;
        // The largest unsigned 64-bit number does not fit SQLite's signed integers, so this seed
        // survives only as text.
        m.seed = "18446744073709551615";
        out.push_back({"video without a date", m, "walk.mp4|18446744073709551615"});
    }
    {
        MediaMetadata m;
        m.relativePath = "broken.png";
        // A failed read still gives a record, but with metadata version 0 instead of the current
        // one.
        m.readFailed = true;
        m.fileSize = 12;
        out.push_back({"unreadable file", m, "broken.png"});
    }
    return out;
}

}  // namespace

TEST_F(ScanTest, NewRecordsAreStoredColumnForColumnAsTheirMetadataSays) {
    const std::vector<Case> all = cases();
    FileScanOutput output;
    std::vector<QUuid> ids;
    for (const auto& c : all) {
        ids.push_back(QUuid::createUuid());
        output.newEntries.emplace_back(c.metadata, ids.back());
    }
    // The same path listed again is inserted once, under the first id.
    const QUuid repeatedId = QUuid::createUuid();
    // It shares its path with the first entry but has its own id, so the row count and the lookup
    // by this id both show whether it was stored.
    output.newEntries.emplace_back(all.front().metadata, repeatedId);

    const std::vector<ExistingImageSnapshot> none;
    // Built from no snapshots, as on a first scan where nothing is stored yet.
    const SnapshotIds known(none);
    auto context = store->newBackgroundContext();
    ApplyCancellation cancellation;
    // createdAt is the one column the metadata does not give. The apply sets it from the clock, so
    // it can only be bracketed, in seconds like the column itself.
    const double before = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const ApplyOutcome outcome = applyScanOutput(output, *context, projectId, output.touchedPaths(), false, cancellation,
                                                 ApplyHooks::standard(), nullptr, &known);
    const double after = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    ASSERT_EQ(outcome.failedSaves, 0);

    const auto file = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    EXPECT_EQ(mediaRows(file), static_cast<std::int64_t>(all.size()));
    EXPECT_TRUE(storedRow(file, repeatedId).empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].label);
        const MediaMetadata& m = all[i].metadata;
        auto row = storedRow(file, ids[i]);
        ASSERT_FALSE(row.empty());
        // Looking up a missing column by [] adds a NULL cell, which fails this check as well.
        ASSERT_TRUE(std::holds_alternative<double>(row["createdAt"])) << describe(row["createdAt"]);
        const double created = std::get<double>(row["createdAt"]);
        // The millisecond on each side allows for rounding between the clock and the stored real.
        EXPECT_GE(created, before - 0.001);
        EXPECT_LE(created, after + 0.001);
        // Taken out once checked, so that the final comparison of sizes covers just the columns
        // listed below.
        row.erase("createdAt");
        // The same division of milliseconds by 1000.0 that gives the stored value, so an exact
        // comparison holds.
        const Cell fileDate = m.fileDate ? Cell(static_cast<double>(m.fileDate->toMSecsSinceEpoch()) / 1000.0) : Cell();
        // On a new record the original columns equal the current ones, as nothing has been edited.
        // Plain strings such as an absent negative prompt are stored as empty text, while absent
        // optionals are NULL. The ints are widened because a Cell holds integers only as int64_t.
        const std::map<std::string, Cell> expected{
            {"id", rfc4122(ids[i])},
            {"relativePath", m.relativePath},
            {"fileDate", fileDate},
            {"fileSize", m.fileSize},
            {"fileHash", optionalText(m.fileHash)},
            {"aspectRatio", m.aspectRatio},
            {"width", std::int64_t{m.width}},
            {"height", std::int64_t{m.height}},
            {"mediaType", optionalText(m.mediaType)},
            {"duration", m.duration},
            {"frameRate", m.frameRate},
            {"codec", optionalText(m.codec)},
            {"sourcePlatform", m.sourcePlatform},
            {"prompt", m.prompt},
            {"negativePrompt", m.negativePrompt},
            {"sampler", m.sampler},
            {"scheduler", m.scheduler},
            {"seed", m.seed},
            {"model", m.model},
            {"steps", std::int64_t{m.steps}},
            {"guidanceScale", m.guidanceScale},
            {"denoise", m.denoise},
            {"originalPrompt", m.prompt},
            {"originalNegativePrompt", m.negativePrompt},
            {"originalSampler", m.sampler},
            {"originalScheduler", m.scheduler},
            {"originalSeed", m.seed},
            {"originalModel", m.model},
            {"originalSteps", std::int64_t{m.steps}},
            {"originalGuidanceScale", m.guidanceScale},
            {"originalDenoise", m.denoise},
            {"hasUserEdits", std::int64_t{0}},
            {"editedFields", std::int64_t{0}},
            {"metadataVersion", std::int64_t{m.readFailed ? 0 : currentMetadataVersion}},
            {"upscaleScale", optionalReal(m.upscaleScale)},
            {"rating", std::int64_t{0}},
            {"colorLabel", Cell()},
            {"searchableText", all[i].searchableText},
            {"project", rfc4122(projectId)},
            {"fileDateNanoseconds", m.fileDateNanoseconds ? Cell(*m.fileDateNanoseconds) : Cell()},
        };
        for (const auto& [name, cell] : expected) {
            const auto stored = row.find(name);
            ASSERT_NE(stored, row.end()) << "no column " << name;
            EXPECT_TRUE(same(stored->second, cell)) << name << ": stored " << describe(stored->second) << ", expected "
                                                    << describe(cell);
        }
        // No column is left unchecked.
        EXPECT_EQ(row.size(), expected.size());
    }

    // The save announces each inserted record once, with its project.
    const auto& changes = context->lastSavedChanges().entities.at(std::string(MediaEntity::entityName));
    // Multisets ignore the order but keep repeats, so an id announced twice would fail where a set
    // would hide it. The repeated entry's id must not appear either.
    EXPECT_EQ(std::multiset<QUuid>(changes.inserted.begin(), changes.inserted.end()),
              std::multiset<QUuid>(ids.begin(), ids.end()));
    ASSERT_EQ(changes.owners.size(), ids.size());
    for (const auto& [id, owner] : changes.owners) EXPECT_EQ(owner, projectId);
}

TEST_F(ScanTest, NewRecordsOfABatchWithRemovedAndChangedPathsAreFoundByThem) {
    // A record already stored, whose file is replaced in the same batch by a new one of the same
    // content under another name (a move), beside a new record that a changed entry of the same
    // batch names.
    MediaMetadata old;
    old.relativePath = "old.png";
    old.aspectRatio = "1:1";
    old.fileSize = 10;
    old.fileHash = "abcd";
    old.mediaType = "image";
    old.sourcePlatform = "unknown";
    const QUuid oldId = QUuid::createUuid();
    {
        // Stored through an apply and a context of its own, so the second batch meets the record
        // in the store and not in its own context.
        FileScanOutput first;
        first.newEntries.emplace_back(old, oldId);
        auto context = store->newBackgroundContext();
        ApplyCancellation cancellation;
        ASSERT_EQ(applyScanOutput(first, *context, projectId, first.touchedPaths(), false, cancellation,
                                  ApplyHooks::standard(), nullptr, nullptr)
                      .failedSaves,
                  0);
    }
    FileScanOutput batch;
    // Same hash as old.png under a new path. Together with the removal of old.png in the same
    // batch this makes it a move, and the new id given to the entry is not the one the record ends
    // up with.
    MediaMetadata moved = old;
    moved.relativePath = "new/moved.png";
    batch.newEntries.emplace_back(moved, QUuid::createUuid());
    MediaMetadata fresh = old;
    fresh.relativePath = "fresh.png";
    // A hash of its own keeps this entry from being matched to the removed file.
    fresh.fileHash = "ef01";
    const QUuid freshId = QUuid::createUuid();
    batch.newEntries.emplace_back(fresh, freshId);
    batch.removedPaths.insert("old.png");
    MediaMetadata reread = fresh;
    reread.prompt = "read again";
    // fresh.png is not in the store before this batch, so the change has to find the record that
    // the same batch inserts.
    batch.changedEntries.emplace_back("fresh.png", reread);
    auto context = store->newBackgroundContext();
    ApplyCancellation cancellation;
    const ApplyOutcome outcome = applyScanOutput(batch, *context, projectId, batch.touchedPaths(), false, cancellation,
                                                 ApplyHooks::standard(), nullptr, nullptr);
    ASSERT_EQ(outcome.failedSaves, 0);
    EXPECT_EQ(outcome.movedCount, 1);

    const auto file = std::filesystem::path(dir.path().toStdString()) / "Vardel.sqlite";
    // The old record under its new path and the fresh one. A third row would mean the moved file
    // was also inserted as new.
    EXPECT_EQ(mediaRows(file), 2);
    // The moved file keeps its record; the new one takes the changed entry's values.
    EXPECT_TRUE(same(storedRow(file, oldId)["relativePath"], std::string("new/moved.png")));
    auto row = storedRow(file, freshId);
    EXPECT_TRUE(same(row["prompt"], std::string("read again")));
    // Without user edits the original value follows the file too, so both prompt columns take the
    // later text.
    EXPECT_TRUE(same(row["originalPrompt"], std::string("read again")));
    // The search text is built again from the changed values; the first version of the record had
    // only its file name there.
    EXPECT_TRUE(same(row["searchableText"], std::string("fresh.png|read again")));
}
