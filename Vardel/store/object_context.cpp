/*
 * Keeps records of the library in memory over one SQLite connection, answers queries and writes
 * changes back in one transaction. Rows read as objects go through materialize, where a registry
 * of weak pointers keeps one live object per id; bulk reads return plain values and may be split
 * over several connections. Changes gather in pending_, joinChanges_ and rewrites_ until save
 * writes them and publishes a change set, or rollback drops them. mergeChanges brings in what
 * another context saved. held_ mirrors the registry for the saving thread, so code that changes
 * one has to keep the other in step.
 */
#include "Vardel/store/object_context.h"

#include "Vardel/store/library_store.h"
#include "Vardel/store/parallel_reads.h"
#include "Vardel/store/prepared_changes.h"
#include "Vardel/store/sqlite_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <QSet>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <unordered_map>

namespace vardel {

namespace {

// Quoting lets a column name be an SQL keyword. The name is not escaped, so callers pass names
// that come from an entity description or were checked against one.
std::string ident(std::string_view identifier) { return fmt::format("\"{}\"", identifier); }

// Lists the columns in attribute order, so that column i of a row is attribute i and column 0 is
// the id; materialize and the refreshes depend on this. Entities are found by address, so a copy
// of a description would count as unknown.
const std::string& selectColumns(const EntityDescription& entity) {
    // A function-local static is filled once even when several threads arrive together, and is
    // only read after that.
    static const std::vector<std::pair<const EntityDescription*, std::string>> columns = [] {
        std::vector<std::pair<const EntityDescription*, std::string>> out;
        for (const auto* e : allEntities()) {
            std::string list;
            for (const auto& a : e->attributes) {
                if (!list.empty()) list += ", ";
                list += "e." + ident(a.name);
            }
            out.emplace_back(e, std::move(list));
        }
        return out;
    }();
    for (const auto& [e, list] : columns)
        if (e == &entity) return list;
    throw std::invalid_argument("unknown entity");
}

// The insert of one record of an entity, every attribute bound in order. Built once: the text is
// also the key of the connection's prepared statement, and a save of many new records would
// otherwise format it again for each of them.
const std::string& insertStatement(const EntityDescription& entity) {
    static const std::vector<std::pair<const EntityDescription*, std::string>> statements = [] {
        std::vector<std::pair<const EntityDescription*, std::string>> out;
        for (const auto* e : allEntities()) {
            std::string columns, marks;
            for (const auto& a : e->attributes) {
                // Columns and marks grow in step: the attributes id and title give ("id", "title")
                // and (?, ?).
                columns += (columns.empty() ? "" : ", ") + ident(a.name);
                marks += marks.empty() ? "?" : ", ?";
            }
            out.emplace_back(e, fmt::format("INSERT INTO {} ({}) VALUES ({})", e->table, columns, marks));
        }
        return out;
    }();
    for (const auto& [e, sql] : statements)
        if (e == &entity) return sql;
    throw std::invalid_argument("unknown entity");
}

// Turns an unknown name into a store error, so that callers can use the result without a null
// check.
const EntityDescription& requireEntity(std::string_view name) {
    const EntityDescription* e = entityNamed(name);
    if (e == nullptr) throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown entity {}.", name));
    return *e;
}

// Words a lock and a full disk for the user. The test is on the primary code, while the extended
// code and the errno travel along for callers that need to tell cases apart.
StoreError storeErrorFrom(const SqliteError& e) {
    if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED)
        return StoreError(StoreError::Domain::sqlite, e.extendedCode(),
                          fmt::format("The library database is locked by another process ({}).", e.what()), e.code(),
                          e.systemError());
    if (e.code() == SQLITE_FULL)
        return StoreError(StoreError::Domain::sqlite, e.extendedCode(),
                          fmt::format("The disk is full; the library could not be written ({}).", e.what()), e.code(),
                          e.systemError());
    return StoreError(StoreError::Domain::sqlite, e.extendedCode(), e.what(), e.code(), e.systemError());
}

// Empty without sorts. A descending date followed by a localized title gives ORDER BY e."date"
// DESC, e."title" COLLATE VARDEL_STANDARD ASC. Keys are checked because they become part of the
// SQL text.
std::string orderBy(const EntityDescription& entity, const std::vector<SortDescriptor>& sorts) {
    std::string sql;
    for (const auto& s : sorts) {
        if (entity.attributeIndex(s.key) < 0)
            throw StoreError(StoreError::Domain::store, 134060,
                             fmt::format("Unknown sort key {} for {}.", s.key, entity.name));
        sql += sql.empty() ? " ORDER BY " : ", ";
        sql += "e." + ident(s.key);
        if (s.localizedStandard) sql += " COLLATE VARDEL_STANDARD";
        sql += s.ascending ? " ASC" : " DESC";
    }
    return sql;
}

// A predicate as SQL, with its values in the order of its question marks. Whoever appends marks to
// the text must append their values in the same order.
struct RenderedQuery {
    std::string where;
    std::string condition;  // the predicate's SQL without " WHERE "; empty without a predicate
    std::vector<Value> parameters;

    // The condition as one term to follow a WHERE of its own ("1" without a predicate).
    std::string term() const { return condition.empty() ? std::string("1") : "(" + condition + ")"; }
};

// Without a predicate the strings stay empty and the query covers the whole table. An
// invalid_argument from toSql leaves as a store error, like an unknown key.
RenderedQuery renderWhere(const EntityDescription& entity, const FetchRequest& request) {
    RenderedQuery q;
    if (request.predicate) {
        try {
            SqlFragment f = request.predicate->toSql(entity);
            q.where = " WHERE " + f.sql;
            q.condition = f.sql;
            q.parameters = std::move(f.parameters);
        } catch (const std::invalid_argument& e) {
            throw StoreError(StoreError::Domain::store, 134060, e.what());
        }
    }
    return q;
}

// Appends its two values to parameters, so it must be called after the predicate's values are in
// and its text must come last. SQLite has no OFFSET without a LIMIT, and -1 stands for no limit:
// limit 0 with offset 20 binds -1 and 20.
std::string limitClause(const FetchRequest& request, std::vector<Value>& parameters) {
    if (request.fetchLimit <= 0 && request.fetchOffset <= 0) return {};
    parameters.emplace_back(request.fetchLimit > 0 ? request.fetchLimit : std::int64_t{-1});
    parameters.emplace_back(request.fetchOffset);
    return " LIMIT ? OFFSET ?";
}

// The smallest text above every text that begins with prefix (byte order); none when there is
// none (a prefix of only 0xFF bytes, or the empty prefix).
std::optional<std::string> prefixUpperBound(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    // The loop left a last byte below 0xFF, so adding one cannot wrap. "Trip/" becomes "Trip0",
    // because '/' is 0x2F and '0' is 0x30; the texts from "Trip/" up to but not including "Trip0"
    // are those that begin with "Trip/".
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// False for a value that is not text, null included. A text shorter than the prefix is compared as
// far as it goes and so does not match.
bool beginsWith(const Value& value, const std::string& prefix) {
    const auto* text = std::get_if<std::string>(&value);
    return text != nullptr && text->compare(0, prefix.size(), prefix) == 0;
}

// The id of the project the record has in its current values, when its entity has one.
std::optional<QUuid> projectOf(const ManagedObject& object, const std::vector<Value>& values) {
    const int p = object.entity().attributeIndex("project");
    if (p < 0) return std::nullopt;
    return uuidFromValue(values[static_cast<std::size_t>(p)]);
}

// Value fetches end their order with the id, which is unique: records that tie on every sort key
// come in one order, whatever plan or part of the table reads them. The indexes that serve the
// grid's orders hold the id right after its sort keys, so this adds no sort.
std::string valuesOrderBy(const EntityDescription& entity, const std::vector<SortDescriptor>& sorts) {
    std::string sql = orderBy(entity, sorts);
    // The id is added only behind other sort keys: an unsorted request stays unsorted, and an id
    // already among the keys is not named twice.
    const bool byId = std::any_of(sorts.begin(), sorts.end(), [](const SortDescriptor& s) { return s.key == "id"; });
    if (!sql.empty() && !byId) sql += ", e.\"id\" ASC";
    return sql;
}

std::vector<Value> readRow(const SqliteStatement& s, std::size_t n) {
    std::vector<Value> row;
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) row.push_back(s.column(static_cast<int>(i)));
    return row;
}

// The rowids of a table lie in [first, last]; none when it is empty.
struct RowidSpan {
    // The defaults describe an empty table: -1 - 0 + 1 is a size of 0.
    std::int64_t first = 0;
    std::int64_t last = -1;
    std::int64_t size() const { return last - first + 1; }
};

// min and max stand in separate subqueries because SQLite then takes each from one end of the
// table, where one query with both would scan it. The size is an upper limit on the rows, as
// deleted ones leave gaps: rowids 5 to 14 give 10 even if three rows remain.
RowidSpan rowidSpan(SqliteConnection& c, std::string_view table) {
    auto& s = c.cached(fmt::format("SELECT (SELECT min(rowid) FROM {0}), (SELECT max(rowid) FROM {0})", table));
    RowidSpan span;
    if (s.step() && !s.isNullColumn(0)) {
        span.first = s.columnInt(0);
        span.last = s.columnInt(1);
    }
    // A cached statement is reset as soon as it has been read; left in the middle of its rows it
    // would hold its read transaction open.
    s.reset();
    return span;
}

// `count` rowids spread over the span as one JSON array, the same ones for the same span.
std::string sampleRowids(RowidSpan span, std::size_t count) {
    // The seed depends on the span alone, which makes the sample and the part boundaries
    // repeatable. The span must not be empty, or the remainder below would divide by zero.
    std::mt19937_64 random(static_cast<std::uint64_t>(span.first) * 31 + static_cast<std::uint64_t>(span.last));
    std::string ids = "[";
    // Ids may repeat or hit gaps. Either just makes the sample smaller, since IN yields a row
    // once.
    for (std::size_t i = 0; i < count; ++i) {
        if (i) ids += ',';
        ids += std::to_string(span.first + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span.size())));
    }
    return ids + "]";
}

// Boundaries between the parts of a read, from a sorted sample: up to parts - 1 values that cut
// it into even pieces, without nulls (a null is below every other value and goes to the part of
// the nulls) and without repeats.
std::vector<Value> boundariesOf(const std::vector<Value>& sorted, int parts) {
    std::vector<const Value*> values;
    for (const auto& v : sorted)
        if (!isNull(v)) values.push_back(&v);
    std::vector<Value> out;
    // With fewer values than parts there are no boundaries, which callers take as a sign to read
    // in one piece.
    if (values.size() < static_cast<std::size_t>(parts)) return out;
    for (int j = 1; j < parts; ++j) {
        // With 10 values and 4 parts the picks are at 2, 5 and 7. The index stays below the size
        // because j is below parts.
        const Value& v = *values[values.size() * static_cast<std::size_t>(j) / static_cast<std::size_t>(parts)];
        // A repeated boundary would make a range from a value up to the same value, which holds
        // nothing; leaving it out gives fewer parts instead.
        if (out.empty() || !valuesEqual(out.back(), v)) out.push_back(v);
    }
    return out;
}

// A read runs in this many parts per connection, taken one after another by whichever connection
// is free: the parts need not be even.
constexpr int partsPerConnection = 4;
// The part boundaries come from the values of this many rows, which cost a lookup each.
constexpr std::size_t sampleSize = 1024;

// One statement of a read in parts. A grouped one ends each row with the number of rows it stands for.
struct Slice {
    std::string sql;
    std::vector<Value> parameters;
    bool grouped = false;
};

// Parts of the rows of base (a SELECT with a WHERE clause) by ranges of rowids; the first and last
// are open below and above, so that together they hold every row.
std::vector<Slice> rowidSlices(RowidSpan span, const RenderedQuery& q, const std::string& base, int parts) {
    std::vector<Slice> slices;
    // Divides before it multiplies, so that a huge span does not overflow, and spreads the
    // remainder over the parts. With first 1, size 10 and 4 parts the cuts are 3, 6 and 8: 1 + 2 +
    // 0, 1 + 4 + 1 and 1 + 6 + 1.
    const auto cut = [&](int at) { return span.first + span.size() / parts * at + span.size() % parts * at / parts; };
    for (int i = 0; i < parts; ++i) {
        // The predicate's marks stand in base, ahead of the bounds added below, so its values come
        // first.
        Slice slice{base, q.parameters};
        // Neighbours share a cut, inclusive for the upper part and exclusive for the lower, so a
        // rowid falls in one part.
        if (i > 0) {
            slice.sql += " AND e.rowid >= ?";
            slice.parameters.emplace_back(cut(i));
        }
        if (i + 1 < parts) {
            slice.sql += " AND e.rowid < ?";
            slice.parameters.emplace_back(cut(i + 1));
        }
        slices.push_back(std::move(slice));
    }
    return slices;
}

// Asks the table's schema and not the entity description. A column the table does not list counts
// as one that may be null. The quotes are needed because NOTNULL is also an SQL keyword.
bool columnNotNull(SqliteConnection& c, std::string_view table, const std::string& column) {
    auto& s = c.cached(fmt::format("SELECT \"notnull\" FROM pragma_table_info('{}') WHERE name = ?", table));
    s.bind(1, column);
    const bool notNull = s.step() && s.columnInt(0) != 0;
    s.reset();
    return notNull;
}

// Parts of the rows of base by ranges of the first key, or of the first two keys taken together
// when the second cannot be null, for an index in the order of the keys that seeks to each range
// and streams its groups. A range of pairs is read as pieces the index bounds on both ends (the
// pairs of its first value of the first key, the values between, the pairs of its last value):
// the store bounds a range of pairs by the first key alone. The rows whose first key is null make
// one part, and every other row falls in exactly one piece. Each part groups its rows by every key
// (base selects the keys and COUNT(*); columns lists the keys). Empty when the sample gives no
// ranges or no index serves them.
std::vector<Slice> keyRangeSlices(SqliteConnection& c, const EntityDescription& entity,
                                  const std::vector<std::string>& keys, const RenderedQuery& q, const std::string& base,
                                  const std::string& columns, int parts) {
    // m is the number of keys that bound the ranges. A second key that may be null stays out: a
    // comparison with null is not true, so rows without that key would fall in no piece and go
    // uncounted.
    const std::size_t m = keys.size() > 1 && columnNotNull(c, entity.table, keys[1]) ? 2 : 1;
    const std::string first = "e." + ident(keys[0]);
    const std::string second = m > 1 ? "e." + ident(keys[1]) : std::string();
    std::string list = first + (m > 1 ? ", " + second : std::string());
    // Looks up the sampled rowids and drops those without a first key, which get a piece of their
    // own. The JSON array is the first parameter and the predicate's values follow.
    std::string sql = fmt::format("SELECT {} FROM {} e WHERE e.rowid IN (SELECT value FROM json_each(?)) AND {} IS NOT NULL",
                                  list, entity.table, first);
    std::vector<Value> parameters{sampleRowids(rowidSpan(c, entity.table), sampleSize)};
    if (!q.condition.empty()) {
        sql += " AND (" + q.condition + ")";
        parameters.insert(parameters.end(), q.parameters.begin(), q.parameters.end());
    }
    sql += " ORDER BY " + list;
    std::vector<std::vector<Value>> sample;
    auto& s = c.cached(sql);
    s.bindAll(parameters);
    while (s.step()) sample.push_back(readRow(s, m));
    s.reset();
    // Asks for at least four sampled rows per part, so 32 parts need 128 of the up to 1024 rows.
    // The empty result sends the caller to rowid ranges.
    if (sample.size() < 4 * static_cast<std::size_t>(parts)) return {};
    const auto same = [&](const std::vector<Value>& a, const std::vector<Value>& b) {
        for (std::size_t j = 0; j < m; ++j)
            if (!valuesEqual(a[j], b[j])) return false;
        return true;
    };
    // Points into sample, which must stay unchanged until the pieces are built.
    std::vector<const std::vector<Value>*> bounds;
    for (int i = 1; i < parts; ++i) {
        const auto& b = sample[sample.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(parts)];
        // Compares with the last boundary taken, so a pair that fills several sample positions
        // gives one boundary.
        if (bounds.empty() || !same(*bounds.back(), b)) bounds.push_back(&b);
    }
    std::vector<Slice> slices;
    // Makes one grouped query out of base and a condition. The condition's values go behind the
    // predicate's, as its marks do.
    const auto piece = [&](std::string condition, std::vector<Value> values) {
        Slice slice{base + condition, q.parameters, true};
        slice.parameters.insert(slice.parameters.end(), values.begin(), values.end());
        slices.push_back(std::move(slice));
    };
    // Left out for a column that cannot be null, where the piece would find no rows.
    if (!columnNotNull(c, entity.table, keys[0])) piece(fmt::format(" AND {} IS NULL", first), {});
    // There is one range more than there are boundaries: the first has no lower end and the last
    // no upper end.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        const std::vector<Value>* low = i > 0 ? bounds[i - 1] : nullptr;
        const std::vector<Value>* high = i < bounds.size() ? bounds[i] : nullptr;
        if (m == 1) {
            // The lowest range says IS NOT NULL in place of a lower end, because the rows without
            // a key have a piece of their own.
            std::string condition = low ? fmt::format(" AND {} >= ?", first) : fmt::format(" AND {} IS NOT NULL", first);
            std::vector<Value> values;
            if (low) values.push_back((*low)[0]);
            if (high) {
                condition += fmt::format(" AND {} < ?", first);
                values.push_back((*high)[0]);
            }
            piece(condition, values);
            continue;
        }
        // Both ends share their first value, so one piece covers the range: (A, 3) to (A, 7) reads
        // the rows with A and a second key from 3 up to but not including 7.
        if (low && high && valuesEqual((*low)[0], (*high)[0])) {
            piece(fmt::format(" AND {0} = ? AND {1} >= ? AND {1} < ?", first, second), {(*low)[0], (*low)[1], (*high)[1]});
            continue;
        }
        // A range from (A, 3) to (C, 5) becomes three pieces: A with a second key of 3 or more,
        // the first keys between A and C, and C with a second key below 5. The next range begins
        // at (C, 5), so no pair is lost or counted twice.
        if (low) piece(fmt::format(" AND {} = ? AND {} >= ?", first, second), {(*low)[0], (*low)[1]});
        // The values of the first key strictly between the ends.
        if (low && high) piece(fmt::format(" AND {0} > ? AND {0} < ?", first), {(*low)[0], (*high)[0]});
        else if (low) piece(fmt::format(" AND {} > ?", first), {(*low)[0]});
        else piece(fmt::format(" AND {} < ?", first), {(*high)[0]});
        if (high) piece(fmt::format(" AND {} = ? AND {} < ?", first, second), {(*high)[0], (*high)[1]});
    }
    for (auto& slice : slices) slice.sql += " GROUP BY " + columns;
    // Without an index that seeks to the pieces each part would read every row, and without one in
    // the order of all the keys it would sort its rows to group them.
    const std::string bounded = (m > 1 ? second : first) + " >= ?";
    // Picks a piece with a lower end on the last bounding key, because its plan shows whether an
    // index reaches down to that key.
    const auto probeAt = std::find_if(slices.begin(), slices.end(),
                                      [&](const Slice& slice) { return slice.sql.find(bounded) != std::string::npos; });
    if (probeAt == slices.end()) return {};
    const Slice& probe = *probeAt;
    // EXPLAIN QUERY PLAN describes the query without running it. The fourth column holds the text.
    auto plan = c.prepare("EXPLAIN QUERY PLAN " + probe.sql);
    plan.bindAll(probe.parameters);
    // A plan that seeks names the bounded column with its comparison, as in (a=? AND b>?), so for
    // the bounds a and b the text looked for is "b>". A temporary b-tree in the plan means the
    // rows would be sorted for grouping.
    const std::string seek = std::string(keys[m - 1]) + ">";
    bool seeks = false;
    bool sorts = false;
    while (plan.step()) {
        const std::string detail = plan.columnText(3);
        if (detail.find(seek) != std::string::npos) seeks = true;
        if (detail.find("TEMP B-TREE") != std::string::npos) sorts = true;
    }
    // Both tests must pass; an empty list makes the caller fall back to rowid ranges.
    return seeks && !sorts ? slices : std::vector<Slice>{};
}

// The counts of the distinct values of each column of a statement's rows, tallied from the values
// in place: one Value per distinct value, not per row. Facet columns have few distinct values and
// rows in index order repeat the last one, so the last match is tried first, then the few values
// seen, and a hash table only once there are many.
class ValueTally {
public:
    explicit ValueTally(std::size_t columns) : columns_(columns) {}

    // Counts the row's values weight times.
    void add(const SqliteStatement& s, std::int64_t weight = 1) {
        sqlite3_stmt* stmt = s.handle();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const int c = static_cast<int>(i);
            const int type = sqlite3_column_type(stmt, c);
            // The key is the storage class followed by the raw bytes of the value, so the integer
            // 1 and the real 1.0 are counted apart here. They come together later in
            // countsGroupedBy, whose maps compare numbers by value.
            key_.assign(1, static_cast<char>(type));
            switch (type) {
            case SQLITE_INTEGER: {
                const sqlite3_int64 v = sqlite3_column_int64(stmt, c);
                key_.append(reinterpret_cast<const char*>(&v), sizeof v);
                break;
            }
            case SQLITE_FLOAT: {
                const double v = sqlite3_column_double(stmt, c);
                key_.append(reinterpret_cast<const char*>(&v), sizeof v);
                break;
            }
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                // The pointer is fetched before the length because sqlite3_column_text may convert
                // the value, and the length then refers to the converted form. An empty blob gives
                // a null pointer and adds nothing to the key.
                const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, c))
                                                    : sqlite3_column_blob(stmt, c);
                const int n = sqlite3_column_bytes(stmt, c);
                if (p != nullptr) key_.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
                break;
            }
            // A null has no bytes beyond its type, so the nulls of a column are tallied as one
            // value.
            default: break;
            }
            // find enters a new value with a count of 0, and its first weight is added here like
            // the later ones.
            columns_[i].entries[find(columns_[i], s, c)].second += weight;
        }
    }

    const std::vector<std::pair<Value, std::int64_t>>& entries(std::size_t column) const {
        return columns_[column].entries;
    }

private:
    static constexpr std::size_t scanLimit = 16;

    struct Column {
        // keys[i] belongs to entries[i], and index maps a key to that position. Values are kept in
        // the order they first appeared.
        std::vector<std::string> keys;
        std::vector<std::pair<Value, std::int64_t>> entries;
        std::unordered_map<std::string, std::size_t> index;  // filled above scanLimit values
        std::size_t last = 0;
    };

    // Returns the position of key_ in the column and enters the value if it is new. add must have
    // built key_ from the same column of the same row.
    std::size_t find(Column& column, const SqliteStatement& s, int c) {
        // The size check covers the first row, when last is 0 and there are no keys yet.
        if (column.last < column.keys.size() && column.keys[column.last] == key_) return column.last;
        if (column.keys.size() <= scanLimit) {
            for (std::size_t k = 0; k < column.keys.size(); ++k)
                if (column.keys[k] == key_) return column.last = k;
        } else if (const auto it = column.index.find(key_); it != column.index.end()) {
            return column.last = it->second;
        }
        const std::size_t k = column.keys.size();
        column.keys.push_back(key_);
        column.entries.emplace_back(s.column(c), 0);
        // The seventeenth distinct value builds the index from all the keys so far; the ones after
        // it add just themselves. Up to sixteen the index stays empty and the scan above does the
        // work.
        if (k + 1 > scanLimit) {
            if (column.index.empty())
                for (std::size_t j = 0; j < column.keys.size(); ++j) column.index.emplace(column.keys[j], j);
            else
                column.index.emplace(key_, k);
        }
        return column.last = k;
    }

    // A member so that its buffer is reused from one value to the next.
    std::string key_;
    std::vector<Column> columns_;
};

// Registered records refreshed one statement at a time below this count, in id-list fetches above.
constexpr std::size_t refreshOneByOneLimit = 8;
// The number of ids per statement in readRowsWithIds: 12,000 ids take three statements, of 5000,
// 5000 and 2000.
constexpr std::size_t refreshChunk = 5000;

}  // namespace

ObjectContext::ObjectContext(std::shared_ptr<LibraryStore> store, std::unique_ptr<SqliteConnection> connection)
    : store_(std::move(store)), connection_(std::move(connection)) {}

// Starts the mirror of live ids with what is already registered; enroll, unenroll and noteReleased
// keep it current afterwards. Entries whose record is gone are left out, as nothing is there to
// refresh. A null pointer ends the tracking.
void ObjectContext::trackHeldRecords(std::shared_ptr<HeldRecordIds> held) {
    held_ = std::move(held);
    if (!held_) return;
    for (auto it = registered_.begin(); it != registered_.end(); ++it)
        if (!it.value().expired()) held_->insert(it.key());
}

// The registry holds weak pointers and so does not keep records alive. An entry already there
// under the id is replaced.
void ObjectContext::enroll(const QUuid& id, std::weak_ptr<ManagedObject> object) {
    registered_.insert(id, std::move(object));
    if (held_) held_->insert(id);
}

void ObjectContext::unenroll(const QUuid& id) {
    registered_.remove(id);
    if (held_) held_->remove(id);
}

// Takes the id out of the mirror alone. The registry's expired entry stays until materialize
// reuses it or pruneReleased drops it.
void ObjectContext::noteReleased(const QUuid& id) {
    if (held_) held_->remove(id);
}

// Records can outlive their context, so the live ones lose their pointer to it before it dangles.
ObjectContext::~ObjectContext() {
    for (auto it = registered_.begin(); it != registered_.end(); ++it)
        if (auto o = it.value().lock()) o->context_ = nullptr;
}

// Null for an unknown id and also for a record that was released while its entry remains.
std::shared_ptr<ManagedObject> ObjectContext::registeredObject(const QUuid& id) const {
    const auto it = registered_.constFind(id);
    return it == registered_.constEnd() ? nullptr : it.value().lock();
}

// The object must already carry its new id. Queued relationship rows name records by id and are
// changed too, or the save would link the old id.
void ObjectContext::noteIdChange(ManagedObject& object, const QUuid& oldId) {
    unenroll(oldId);
    enroll(object.id(), object.weak_from_this());
    for (auto& c : joinChanges_) {
        if (c.owner == oldId) c.owner = object.id();
        if (c.target == oldId) c.target = object.id();
    }
}

// Makes a record in memory that reaches the database with the next save. The id is value 0 and is
// marked as changed like any value set by hand.
std::shared_ptr<ManagedObject> ObjectContext::insertObject(std::string_view entityName, const std::optional<QUuid>& id) {
    const EntityDescription& entity = requireEntity(entityName);
    auto object = entity.make(nullptr);
    // An inserted record has no stored values yet: it keeps no copy of them (committed_ stays
    // empty until it is saved).
    object->values_[0] = uuidBlob(id ? *id : QUuid::createUuid());
    object->changed_.set(0);
    object->context_ = this;
    object->inserted_ = true;
    // Called once the record has its id, its context and its inserted flag, so that the hook runs
    // on a record that already belongs here. Enrolling comes last and uses the id the record has
    // by then.
    object->awakeFromInsert();
    noteChanged(*object);
    enroll(object->id(), object);
    return object;
}

// Marks a stored record for deletion at the next save and drops an unsaved one at once. Null, a
// record of another context and one already deleted are ignored.
void ObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
    if (!object || object->context_ != this || object->deleted_) return;
    // Take it out of the relationships that are loaded here.
    for (const auto& r : object->entity().relationships) {
        // Without a join table the link is a column in the target's own table, so there are no
        // relationship rows to take back.
        if (r.joinTable.empty()) continue;
        for (auto& related : object->related(r.name)) object->removeRelated(r.name, related);
    }
    // An unsaved record has no row to delete. Its queued relationship rows must go with it, or the
    // save would link an id that is stored nowhere.
    if (object->inserted_) {
        const QUuid id = object->id();
        joinChanges_.erase(std::remove_if(joinChanges_.begin(), joinChanges_.end(),
                                          [&](const JoinChange& c) { return c.owner == id || c.target == id; }),
                           joinChanges_.end());
        pending_.erase(std::remove(pending_.begin(), pending_.end(), object), pending_.end());
        object->pending_ = false;
        object->context_ = nullptr;
        object->deleted_ = true;
        unenroll(id);
        return;
    }
    // A stored record stays registered until the save, which lets rollback bring it back.
    object->deleted_ = true;
    noteChanged(*object);
}

// The flag puts a record on the list once, however often it changes. The list holds a strong
// reference, so an edited record lives until the save even when nobody else keeps it.
void ObjectContext::noteChanged(ManagedObject& object) {
    if (object.pending_) return;
    object.pending_ = true;
    pending_.push_back(object.shared_from_this());
}

// Makes the next update of the record conditional: the named columns must still hold the values
// this context knows as stored, or the whole update is dropped. Inserted and deleted records are
// passed over because they get no UPDATE.
void ObjectContext::saveOnlyIfUnchanged(ManagedObject& object, const std::vector<std::string>& keys) {
    if (object.context_ != this || object.inserted_ || object.deleted_) return;
    for (const auto& key : keys) {
        const int index = object.entity().attributeIndex(key);
        if (index < 0) throw std::invalid_argument("unknown attribute " + key);
        // A key named twice, in one call or in several, gives one condition.
        if (std::find(object.saveConditions_.begin(), object.saveConditions_.end(), index) == object.saveConditions_.end())
            object.saveConditions_.push_back(index);
    }
    // Listed even without a change, because save and rollback find the conditions to clear by
    // walking pending_.
    noteChanged(object);
}

// The changes are replayed in the order they came, so adding a pair and then removing it leaves no
// row.
void ObjectContext::noteRelationshipChange(const RelationshipDescription& relationship, const QUuid& owner,
                                           const QUuid& target, bool add) {
    joinChanges_.push_back({relationship.joinTable, relationship.ownColumn, relationship.targetColumn, owner, target, add});
}

// Reads the ids on the other side of a relationship, from the target's table when the link is a
// column there and from the join table otherwise. An unsaved record has no stored links and gets
// an empty list. A failed read is logged, and the ids read before it are returned.
std::vector<QUuid> ObjectContext::loadRelatedIds(ManagedObject& object, const RelationshipDescription& relationship) {
    std::vector<QUuid> ids;
    if (object.inserted_) return ids;
    std::string sql;
    if (relationship.joinTable.empty()) {
        const EntityDescription& target = requireEntity(relationship.target);
        sql = fmt::format("SELECT id FROM {} WHERE {} = ? ORDER BY rowid", target.table, ident(relationship.targetColumn));
    } else {
        sql = fmt::format("SELECT {} FROM {} WHERE {} = ? ORDER BY rowid", ident(relationship.targetColumn),
                          relationship.joinTable, ident(relationship.ownColumn));
    }
    try {
        auto& s = connection_->cached(sql);
        // The stored id is bound, because a new id that has not been saved yet is unknown to the
        // database.
        s.bind(1, object.committedValue(0));
        while (s.step())
            if (auto id = uuidFromValue(s.column(0))) ids.push_back(*id);
        s.reset();
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", relationship.target, priv(std::string(e.what())));
    }
    return ids;
}

// Turns a row into the one object for its id: a live record takes the row's values in place, so
// that everyone holding it sees them, and otherwise a new one is made. row must be in attribute
// order. A row without a readable id gives an object that is not registered.
std::shared_ptr<ManagedObject> ObjectContext::materialize(const EntityDescription& entity, std::vector<Value>&& row) {
    const auto id = uuidFromValue(row[0]);
    // One lookup serves both cases: the registered record, or the entry of a released one that
    // the new record takes over.
    auto slot = id ? registered_.find(*id) : registered_.end();
    if (slot != registered_.end()) {
        if (auto existing = slot.value().lock()) {
            // A refetch mostly reads what the record already holds: equal values are left in place.
            for (std::size_t i = 0; i < row.size(); ++i) {
                // An edited attribute differs from its stored value on purpose, so for it an equal
                // committed value is enough to skip. An unedited one must match in values_ too.
                if (existing->committedValue(i) == row[i] && (existing->changed_[i] || existing->values_[i] == row[i]))
                    continue;
                existing->takeStoredValue(i, std::move(row[i]));
            }
            return existing;
        }
    }
    auto object = entity.make(&row);
    object->context_ = this;
    // An entry found at this point has a dead pointer. It is overwritten in place, and held_ gets
    // the id back because noteReleased may have taken it out.
    if (slot != registered_.end()) {
        slot.value() = object;
        if (held_) held_->insert(*id);
    } else if (id) {
        enroll(*id, object);
    }
    return object;
}

// Returns the matching records as objects, in the order of the rows. The query sees what the
// connection has stored and not the edits in memory, so an unsaved insert is not found.
std::vector<std::shared_ptr<ManagedObject>> ObjectContext::fetch(const FetchRequest& request) {
    const EntityDescription& entity = requireEntity(request.entityName);
    RenderedQuery q = renderWhere(entity, request);
    std::string sql = fmt::format("SELECT {} FROM {} e{}{}", selectColumns(entity), entity.table, q.where,
                                  orderBy(entity, request.sortDescriptors));
    sql += limitClause(request, q.parameters);
    std::vector<std::shared_ptr<ManagedObject>> out;
    try {
        auto& s = connection_->cached(sql);
        s.bindAll(q.parameters);
        const int n = static_cast<int>(entity.attributes.size());
        while (s.step()) {
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) row.push_back(s.column(i));
            auto object = materialize(entity, std::move(row));
            // A record deleted here but not yet saved still has its row and is left out at this
            // point, so a limited fetch may return fewer records than its limit.
            if (!object->deleted_) out.push_back(std::move(object));
        }
        s.reset();
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
    return out;
}

// Counts stored rows; unsaved inserts and deletes do not affect the result. With a limit of 1 the
// answer is 0 or 1.
std::int64_t ObjectContext::count(const FetchRequest& request) {
    const EntityDescription& entity = requireEntity(request.entityName);
    RenderedQuery q = renderWhere(entity, request);
    // A limit (or offset) bounds the count, so that an existence check (limit 1) stops at the
    // first matching row instead of counting every one.
    const std::string limit = limitClause(request, q.parameters);
    // The limit sits in an inner query because on the outer one it would apply to the single row
    // that COUNT returns.
    const std::string sql = limit.empty()
                                ? fmt::format("SELECT COUNT(*) FROM {} e{}", entity.table, q.where)
                                : fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {} e{}{})", entity.table, q.where, limit);
    try {
        auto& s = connection_->cached(sql);
        s.bindAll(q.parameters);
        const std::int64_t n = s.step() ? s.columnInt(0) : 0;
        s.reset();
        return n;
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}

// Says into how many parts a read of the table is cut, 1 meaning a plain read. Inside a
// transaction, when autocommit is 0, it stays at 1, because the other connections would not see
// this one's uncommitted rows. Eight connections give 32 parts. The size is the rowid span, so a
// table with many gaps may pass the minimum with fewer rows.
int ObjectContext::readParts(const EntityDescription& entity) const {
    if (!parallel_ || sqlite3_get_autocommit(connection_->handle()) == 0) return 1;
    const std::int64_t rows = rowidSpan(*connection_, entity.table).size();
    return rows > 0 && rows >= parallelMinimumRows_ ? parallel_->width() * partsPerConnection : 1;
}

// The minimum applies from the next read on even when the connections stay. They are replaced only
// when their number changes, and an in-memory store gets none.
void ObjectContext::setParallelReads(int connections, std::int64_t minimumRows) {
    parallelMinimumRows_ = minimumRows;
    if (connections <= 1 || store_->isInMemory()) parallel_.reset();
    else if (!parallel_ || parallel_->width() != connections) parallel_ = std::make_unique<ParallelReads>(*store_, connections);
}

// Reads columns as plain values without making or updating objects. The rows are the same whether
// the read runs in parts or as one statement; the single statement is also the way back when the
// sample gives no boundaries or the parts cannot be used.
std::vector<std::vector<Value>> ObjectContext::fetchValues(const FetchRequest& request,
                                                           const std::vector<std::string>& keys) {
    const EntityDescription& entity = requireEntity(request.entityName);
    std::string columns;
    for (const auto& k : keys) {
        if (entity.attributeIndex(k) < 0)
            throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown key {} for {}.", k, entity.name));
        if (!columns.empty()) columns += ", ";
        columns += "e." + ident(k);
    }
    RenderedQuery q = renderWhere(entity, request);
    const std::string order = valuesOrderBy(entity, request.sortDescriptors);
    // Appends to rows, so a part made of two statements fills one list in their order.
    const auto readAll = [&](SqliteConnection& c, const std::string& sql, const std::vector<Value>& parameters,
                             std::vector<std::vector<Value>>& rows) {
        auto& s = c.cached(sql);
        s.bindAll(parameters);
        while (s.step()) rows.push_back(readRow(s, keys.size()));
        s.reset();
    };
    try {
        // A sorted read of a large table runs in parts that each take one range of the first sort
        // key, in the sort's order, so that the parts' rows joined end to end are the rows of the
        // whole read.
        const bool limited = request.fetchLimit > 0 || request.fetchOffset > 0;
        // A limit counts along the whole order and cannot be divided among parts, and without an
        // order there is no key to divide by.
        const int parts = order.empty() || limited ? 1 : readParts(entity);
        if (parts > 1) {
            const SortDescriptor& first = request.sortDescriptors.front();
            const RowidSpan span = rowidSpan(*connection_, entity.table);
            const std::string key = "e." + ident(first.key);
            // The sample comes from the matching records, or from all of them when too few match.
            std::vector<Value> sample;
            // When the first pass brings fewer than four values per part, the second samples the
            // table without the predicate. Boundaries decide how even the parts are, not which
            // rows are read, so values of records that do not match do no harm.
            for (const bool filtered : {true, false}) {
                // Without a predicate the second pass would repeat the first.
                if (!filtered && q.condition.empty()) break;
                std::string sql = fmt::format("SELECT {} FROM {} e WHERE e.rowid IN (SELECT value FROM json_each(?))",
                                              key, entity.table);
                std::vector<Value> parameters{sampleRowids(span, sampleSize)};
                if (filtered && !q.condition.empty()) {
                    sql += " AND (" + q.condition + ")";
                    parameters.insert(parameters.end(), q.parameters.begin(), q.parameters.end());
                }
                // Sorted in the direction and collation of the first key, so that the boundaries
                // come in the order in which the parts are joined.
                sql += orderBy(entity, {first});
                sample.clear();
                auto& s = connection_->cached(sql);
                s.bindAll(parameters);
                while (s.step()) sample.push_back(s.column(0));
                s.reset();
                if (sample.size() >= 4 * static_cast<std::size_t>(parts)) break;
            }
            // One part per range between boundaries; the nulls, first in an ascending order and
            // last in a descending one, are read by the part next to them.
            const std::vector<Value> bounds = boundariesOf(sample, parts);
            if (!bounds.empty()) {
                // The ranges must compare with the sort's own collation. In plain byte order a row
                // could land in a part before or after its place, and the joined rows would not be
                // sorted.
                const std::string compared = key + (first.localizedStandard ? " COLLATE VARDEL_STANDARD" : "");
                const std::string base = fmt::format("SELECT {} FROM {} e WHERE {}", columns, entity.table, q.term());
                struct Range {
                    std::vector<std::string> sql;
                    std::vector<std::vector<Value>> parameters;
                };
                const std::size_t n = bounds.size() + 1;
                std::vector<Range> ranges(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // In the sort's order the range runs from bounds[i - 1] to bounds[i].
                    std::string condition;
                    std::vector<Value> parameters = q.parameters;
                    // Adds a condition and its value together, which keeps marks and values in
                    // step.
                    const auto add = [&](const char* op, const Value& bound) {
                        condition += fmt::format(" AND {} {} ?", compared, op);
                        parameters.push_back(bound);
                    };
                    // Ascending boundaries 10 and 20 give below 10, 10 up to 20, and 20 and above.
                    // Rows that tie on the first key share a part, so the remaining keys can order
                    // them there.
                    if (first.ascending) {
                        if (i > 0) add(">=", bounds[i - 1]);
                        if (i < bounds.size()) add("<", bounds[i]);
                    } else {
                        // Descending boundaries come as 20 and 10 and give 20 and above, 10 up to
                        // 20, and below 10. The boundary belongs to the earlier part here.
                        if (i > 0) add("<", bounds[i - 1]);
                        if (i < bounds.size()) add(">=", bounds[i]);
                    }
                    // A comparison with null is not true, so the ranges catch no row without a
                    // key; those rows need a statement of their own at the end where the sort puts
                    // them.
                    const bool nullsHere = first.ascending ? i == 0 : i == n - 1;
                    // The statements of a part run in this order and fill one list, so the nulls
                    // go ahead of the range here and behind it in the descending case.
                    if (nullsHere && first.ascending) {
                        ranges[i].sql.push_back(base + fmt::format(" AND {} IS NULL", key) + order);
                        ranges[i].parameters.push_back(q.parameters);
                    }
                    ranges[i].sql.push_back(base + condition + order);
                    ranges[i].parameters.push_back(std::move(parameters));
                    if (nullsHere && !first.ascending) {
                        ranges[i].sql.push_back(base + fmt::format(" AND {} IS NULL", key) + order);
                        ranges[i].parameters.push_back(q.parameters);
                    }
                }
                // A task writes to its own element alone, so the tasks need no lock between them.
                // They hold ranges and results by reference, and both stay in place until run
                // returns.
                std::vector<std::vector<std::vector<Value>>> results(n);
                std::vector<ParallelReads::Task> work;
                for (std::size_t i = 0; i < n; ++i)
                    work.emplace_back([&, i](SqliteConnection& c) {
                        for (std::size_t k = 0; k < ranges[i].sql.size(); ++k)
                            readAll(c, ranges[i].sql[k], ranges[i].parameters[k], results[i]);
                    });
                if (parallel_->run(*connection_, work)) {
                    // Counts the reads answered in parts; one that falls back to a single
                    // statement is not included.
                    ++readsInParts_;
                    std::size_t total = 0;
                    for (const auto& r : results) total += r.size();
                    std::vector<std::vector<Value>> rows;
                    rows.reserve(total);
                    // The parts are already in the sort's order, so joining them end to end takes
                    // no merge.
                    for (auto& r : results) std::move(r.begin(), r.end(), std::back_inserter(rows));
                    return rows;
                }
                // Another connection committed meanwhile: read again on this connection alone.
            }
        }
        // The parts worked on copies of q.parameters, so it still holds just the predicate's
        // values and the limit's can follow.
        std::string sql = fmt::format("SELECT {} FROM {} e{}{}", columns, entity.table, q.where, order);
        sql += limitClause(request, q.parameters);
        std::vector<std::vector<Value>> rows;
        readAll(*connection_, sql, q.parameters, rows);
        return rows;
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}

// Passes the column's values on as views into SQLite's buffer, without copying them. A view holds
// during the call only, since the next step may free the text. Nulls are skipped, and the
// request's sort descriptors are not applied.
void ObjectContext::forEachText(const FetchRequest& request, const std::string& key,
                                const std::function<void(std::string_view)>& take) {
    const EntityDescription& entity = requireEntity(request.entityName);
    if (entity.attributeIndex(key) < 0)
        throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown key {} for {}.", key, entity.name));
    RenderedQuery q = renderWhere(entity, request);
    std::string sql = fmt::format("SELECT e.{} FROM {} e{}", ident(key), entity.table, q.where);
    sql += limitClause(request, q.parameters);
    try {
        auto& s = connection_->cached(sql);
        // The statement is left reset however the read ends, so that its cache entry stays usable.
        struct Reset {
            SqliteStatement& s;
            ~Reset() { s.reset(); }
        } reset{s};
        s.bindAll(q.parameters);
        sqlite3_stmt* statement = s.handle();
        while (s.step()) {
            if (sqlite3_column_type(statement, 0) == SQLITE_NULL) continue;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
            take(text ? std::string_view(text, size) : std::string_view());
        }
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}

// Lists the values of one column with their counts in ascending order. Nulls form a group like any
// value and come first; without matching rows the list is empty.
std::vector<std::pair<Value, std::int64_t>> ObjectContext::countsGroupedBy(const FetchRequest& request,
                                                                           const std::string& key) {
    const EntityDescription& entity = requireEntity(request.entityName);
    if (entity.attributeIndex(key) < 0)
        throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown key {} for {}.", key, entity.name));
    RenderedQuery q = renderWhere(entity, request);
    const std::string column = "e." + ident(key);
    std::vector<std::pair<Value, std::int64_t>> out;
    try {
        auto& s = connection_->cached(fmt::format("SELECT {0}, COUNT(*) FROM {1} e{2} GROUP BY {0} ORDER BY {0}",
                                                  column, entity.table, q.where));
        s.bindAll(q.parameters);
        while (s.step()) out.emplace_back(s.column(0), s.columnInt(1));
        s.reset();
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
    return out;
}

// Counts the values of several columns in one pass over the rows. Each combination of keys adds
// its count to one tally per key: (A, x) with 3 rows and (A, y) with 2 give 5 for A, 3 for x and 2
// for y.
std::vector<std::vector<std::pair<Value, std::int64_t>>> ObjectContext::countsGroupedBy(
    const FetchRequest& request, const std::vector<std::string>& keys) {
    const EntityDescription& entity = requireEntity(request.entityName);
    std::string columns;
    for (const auto& k : keys) {
        if (entity.attributeIndex(k) < 0)
            throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown key {} for {}.", k, entity.name));
        columns += (columns.empty() ? "e." : ", e.") + ident(k);
    }
    RenderedQuery q = renderWhere(entity, request);
    // Grouping by every key at once lets an index in that order stream the groups.
    const auto less = [](const Value& a, const Value& b) { return compareValues(a, b) < 0; };
    // The maps are ordered by compareValues, so 1 and 1.0 share an entry and the lists come out in
    // SQLite's order.
    std::vector<std::map<Value, std::int64_t, decltype(less)>> tallies(keys.size(),
                                                                      std::map<Value, std::int64_t, decltype(less)>(less));
    try {
        // A large table is counted in parts; every part tallies the values of its rows itself.
        if (const int parts = keys.empty() ? 1 : readParts(entity); parts > 1) {
            const std::string base = fmt::format("SELECT {} FROM {} e WHERE {}", columns, entity.table, q.term());
            const std::string grouped =
                fmt::format("SELECT {}, COUNT(*) FROM {} e WHERE {}", columns, entity.table, q.term());
            // Key ranges come first because an index can stream them as finished groups. Rowid
            // ranges work without an index but read the rows one by one.
            std::vector<Slice> slices = keyRangeSlices(*connection_, entity, keys, q, grouped, columns, parts);
            if (slices.empty()) slices = rowidSlices(rowidSpan(*connection_, entity.table), q, base, parts);
            // One tally per slice, written by that slice's task alone and merged after the run.
            std::vector<ValueTally> partTallies(slices.size(), ValueTally(keys.size()));
            std::vector<ParallelReads::Task> work;
            for (std::size_t i = 0; i < slices.size(); ++i)
                work.emplace_back([&, i](SqliteConnection& c) {
                    auto& s = c.cached(slices[i].sql);
                    s.bindAll(slices[i].parameters);
                    auto& tally = partTallies[i];
                    // In a grouped slice the count stands right behind the keys, so the number of
                    // keys is its column index. Ungrouped rows weigh 1.
                    const int weight = static_cast<int>(keys.size());
                    while (s.step()) tally.add(s, slices[i].grouped ? s.columnInt(weight) : 1);
                    s.reset();
                });
            if (parallel_->run(*connection_, work)) {
                ++readsInParts_;
                // A value can turn up in several parts, so the counts are added: 3 in one part and
                // 4 in another give 7.
                for (const auto& tally : partTallies)
                    for (std::size_t k = 0; k < keys.size(); ++k)
                        for (const auto& [value, count] : tally.entries(k)) tallies[k][value] += count;
                std::vector<std::vector<std::pair<Value, std::int64_t>>> out;
                for (auto& t : tallies) out.emplace_back(t.begin(), t.end());
                return out;
            }
            // Another connection committed meanwhile: count again on this connection alone.
        }
        // A run that did not succeed has filled partTallies but not tallies, so the count starts
        // from empty maps here.
        auto& s = connection_->cached(
            fmt::format("SELECT {0}, COUNT(*) FROM {1} e{2} GROUP BY {0}", columns, entity.table, q.where));
        s.bindAll(q.parameters);
        const int n = static_cast<int>(keys.size());
        while (s.step()) {
            const std::int64_t count = s.columnInt(n);
            for (int i = 0; i < n; ++i) tallies[static_cast<std::size_t>(i)][s.column(i)] += count;
        }
        s.reset();
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
    std::vector<std::vector<std::pair<Value, std::int64_t>>> out;
    for (auto& t : tallies) out.emplace_back(t.begin(), t.end());
    return out;
}

// Counts, for a related id, the matching records linked to it through the join table. The list is
// in id order, and an id without a matching record does not appear. A relationship kept as a
// column is refused, as it has no join rows to count.
std::vector<std::pair<QUuid, std::int64_t>> ObjectContext::relatedCounts(const FetchRequest& request,
                                                                         const std::string& relationship) {
    const EntityDescription& entity = requireEntity(request.entityName);
    const RelationshipDescription* r = entity.relationship(relationship);
    if (r == nullptr || r->joinTable.empty())
        throw StoreError(StoreError::Domain::store, 134060,
                         fmt::format("Unknown to-many relationship {} for {}.", relationship, entity.name));
    RenderedQuery q = renderWhere(entity, request);
    const std::string target = "r." + ident(r->targetColumn);
    // The condition is a term even without a predicate ("WHERE 1"), so that a range can follow
    // with AND.
    const std::string base =
        fmt::format("SELECT {0}, COUNT(*) FROM {1} r JOIN {2} e ON e.id = r.{3} WHERE {4}", target, r->joinTable,
                    entity.table, ident(r->ownColumn), q.term());
    // Kept apart from base because the range conditions have to go in between.
    const std::string grouped = fmt::format(" GROUP BY {0} ORDER BY {0}", target);
    using Counts = std::vector<std::pair<QUuid, std::int64_t>>;
    const auto readAll = [](SqliteConnection& c, const std::string& sql, const std::vector<Value>& parameters,
                            Counts& out) {
        auto& s = c.cached(sql);
        s.bindAll(parameters);
        while (s.step())
            if (auto id = uuidFromValue(s.column(0))) out.emplace_back(*id, s.columnInt(1));
        s.reset();
    };
    try {
        // Many join rows are counted in parts, one range of related ids each, in id order.
        if (parallel_ && sqlite3_get_autocommit(connection_->handle()) != 0) {
            // The size that matters is that of the join table, whose rows are counted, and not
            // that of the entity's table.
            const RowidSpan span = rowidSpan(*connection_, r->joinTable);
            if (span.size() > 0 && span.size() >= parallelMinimumRows_) {
                const int parts = parallel_->width() * partsPerConnection;
                std::vector<Value> sample;
                auto& s = connection_->cached(fmt::format(
                    "SELECT r.{0} FROM {1} r WHERE r.rowid IN (SELECT value FROM json_each(?)) ORDER BY r.{0}",
                    ident(r->targetColumn), r->joinTable));
                s.bind(1, sampleRowids(span, sampleSize));
                while (s.step()) sample.push_back(s.column(0));
                s.reset();
                const std::vector<Value> bounds = boundariesOf(sample, parts);
                if (!bounds.empty()) {
                    const std::size_t n = bounds.size() + 1;
                    std::vector<Counts> results(n);
                    std::vector<ParallelReads::Task> work;
                    for (std::size_t i = 0; i < n; ++i)
                        work.emplace_back([&, i](SqliteConnection& c) {
                            std::string sql = base;
                            std::vector<Value> parameters = q.parameters;
                            // The ranges are half open: a boundary id belongs to the upper part.
                            // All join rows of one related id are therefore counted in one part,
                            // and its count is complete there.
                            if (i > 0) {
                                sql += " AND " + target + " >= ?";
                                parameters.push_back(bounds[i - 1]);
                            }
                            if (i < bounds.size()) {
                                sql += " AND " + target + " < ?";
                                parameters.push_back(bounds[i]);
                            }
                            readAll(c, sql + grouped, parameters, results[i]);
                        });
                    if (parallel_->run(*connection_, work)) {
                        ++readsInParts_;
                        Counts out;
                        // The ranges ascend and each part is sorted, so the joined list has the
                        // order of the single query.
                        for (auto& part : results) out.insert(out.end(), part.begin(), part.end());
                        return out;
                    }
                }
            }
        }
        Counts out;
        readAll(*connection_, base + grouped, q.parameters, out);
        return out;
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}

// Serves lookups in which a failure may count as not found: the error is logged and the result is
// null. The request has no sort order, so a predicate should match one record if it matters which
// one comes back.
std::shared_ptr<ManagedObject> ObjectContext::fetchFirst(std::string_view entityName, const Predicate& predicate) {
    try {
        FetchRequest request;
        request.entityName = std::string(entityName);
        request.predicate = predicate;
        request.fetchLimit = 1;
        auto found = fetch(request);
        return found.empty() ? nullptr : found.front();
    } catch (const StoreError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", entityName, priv(e.localizedDescription()));
        return nullptr;
    }
}

std::shared_ptr<ManagedObject> ObjectContext::objectWithId(std::string_view entityName, const QUuid& id) {
    // The registry answers first, which saves a query and also finds records not yet saved. A
    // record deleted here gives null even while its row still exists.
    if (auto o = registeredObject(id)) return o->deleted_ ? nullptr : o;
    const EntityDescription& entity = requireEntity(entityName);
    try {
        auto& s = connection_->cached(fmt::format("SELECT {} FROM {} e WHERE e.id = ?", selectColumns(entity), entity.table));
        s.bind(1, uuidBlob(id));
        std::shared_ptr<ManagedObject> object;
        if (s.step()) {
            std::vector<Value> row;
            // The row is copied out and the statement reset before the object is made, so the
            // cached statement is free again by then.
            for (int i = 0; i < static_cast<int>(entity.attributes.size()); ++i) row.push_back(s.column(i));
            s.reset();
            object = materialize(entity, std::move(row));
        } else {
            s.reset();
        }
        return object;
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", entityName, priv(std::string(e.what())));
        return nullptr;
    }
}

// Being listed is not enough, since saveOnlyIfUnchanged lists records that have no change; each is
// asked until one has.
bool ObjectContext::hasChanges() const {
    return !rewrites_.empty() ||
           std::any_of(pending_.begin(), pending_.end(), [](const auto& o) { return o->hasChanges(); });
}

bool ObjectContext::hasChanges(std::string_view entityName) const {
    return std::any_of(rewrites_.begin(), rewrites_.end(), [&](const auto& r) { return r.entity->name == entityName; }) ||
           std::any_of(pending_.begin(), pending_.end(),
                       [&](const auto& o) { return o->entity().name == entityName && o->hasChanges(); });
}

std::vector<std::shared_ptr<ManagedObject>> ObjectContext::unsavedObjects(std::string_view entityName) const {
    std::vector<std::shared_ptr<ManagedObject>> objects;
    for (const auto& o : pending_)
        if (o->entity().name == entityName && o->hasChanges()) objects.push_back(o);
    return objects;
}

// Queues the replacement of a leading text, which the next save carries out in SQL without loading
// the rows. With "Trips/" and "Travel/", "Trips/a.jpg" becomes "Travel/a.jpg". Until that save,
// records in memory keep the old value. An unchanged prefix queues nothing.
void ObjectContext::rewritePrefix(std::string_view entityName, const std::string& key, const std::string& from,
                                  const std::string& to, std::optional<Predicate> scope) {
    const EntityDescription& entity = requireEntity(entityName);
    const int attribute = entity.attributeIndex(key);
    if (attribute < 0 || entity.attributes[static_cast<std::size_t>(attribute)].type != AttributeType::text)
        throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown text key {} for {}.", key, entity.name));
    if (from == to) return;
    rewrites_.push_back({&entity, attribute, from, to, std::move(scope)});
}

// Runs the queued rewrites in the order they were made, so a later one sees the results of an
// earlier one. rewritten collects the id and the rewrite's position for the rows changed, and save
// uses it to update the live records.
void ObjectContext::writePrefixRewrites(ChangeSet& changes, std::vector<std::pair<QUuid, std::size_t>>& rewritten) {
    for (std::size_t i = 0; i < rewrites_.size(); ++i) {
        const PrefixRewrite& r = rewrites_[i];
        const auto& attribute = r.entity->attributes[static_cast<std::size_t>(r.attribute)];
        const std::string column = "e." + ident(attribute.name);
        // substr over the value's bytes: the prefix length is a byte count, whatever the text holds.
        std::string sql = fmt::format("UPDATE {0} AS e SET {1} = ? || CAST(substr(CAST({2} AS BLOB), ?) AS TEXT) WHERE {2} >= ?",
                                      r.entity->table, ident(attribute.name), column);
        // SQLite's substr counts from 1, so the rest of a value begins at the prefix length plus
        // one, 7 for "Trips/". The order matches the marks: new prefix, start, lower bound.
        std::vector<Value> parameters{r.to, static_cast<std::int64_t>(r.from.size() + 1), r.from};
        // The two bounds together mean "begins with", in a form an index on the column can serve.
        // Without an upper bound the lower one stands alone.
        if (const auto upper = prefixUpperBound(r.from)) {
            sql += fmt::format(" AND {} < ?", column);
            parameters.emplace_back(*upper);
        }
        if (r.scope) {
            try {
                SqlFragment f = r.scope->toSql(*r.entity);
                // The parentheses keep an OR inside the scope from undoing the prefix bounds.
                sql += " AND (" + f.sql + ")";
                parameters.insert(parameters.end(), f.parameters.begin(), f.parameters.end());
            } catch (const std::invalid_argument& e) {
                throw StoreError(StoreError::Domain::store, 134060, e.what());
            }
        }
        // The rows name their project too, so that listeners need not read it back.
        const bool withProject = r.entity->attributeIndex("project") >= 0;
        sql += withProject ? " RETURNING id, \"project\"" : " RETURNING id";
        auto& s = connection_->cached(sql);
        s.bindAll(parameters);
        EntityChanges* own = nullptr;
        while (s.step())
            if (auto id = uuidFromValue(s.column(0))) {
                // The entity's entry is made at the first changed row, so a rewrite that matches
                // nothing leaves no empty entry.
                if (own == nullptr) own = &changes.entities[std::string(r.entity->name)];
                own->updated.emplace_back(*id, std::vector<std::string>{std::string(attribute.name)});
                if (withProject)
                    if (auto owner = uuidFromValue(s.column(1))) own->owners.emplace_back(*id, *owner);
                rewritten.emplace_back(*id, i);
            }
        s.reset();
    }
}

// Throws code 1570 for a required value that is null. A stored record is checked on its changed
// attributes alone, because the others are not written.
void ObjectContext::validate(const ManagedObject& object) const {
    const auto& attributes = object.entity().attributes;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].optional) continue;
        if (!object.inserted_ && !object.changed_[i]) continue;
        if (isNull(object.values_[i]))
            throw StoreError(StoreError::Domain::store, StoreError::validationMissingValueCode,
                             fmt::format("{} is a required value of {}.", attributes[i].name, object.entity().name));
    }
}

// Writes inserts, updates, relationship rows and deletes in this order, so that new records exist
// before they are linked, and fills changes along the way. It relies on the caller's transaction:
// when a statement or a validation throws, earlier writes have already been made.
void ObjectContext::writeChanges(ChangeSet& changes) {
    // Inserts, parents first. The statement of an entity is looked up once for all its records,
    // and each record's values are bound in place: they stay as they are until the step is done.
    for (const auto* entity : allEntities()) {
        SqliteStatement* insert = nullptr;
        EntityChanges* own = nullptr;
        const int projectIndex = entity->attributeIndex("project");
        for (const auto& object : pending_) {
            // The list is in the order of the edits, so it is walked once per entity to get the
            // parents in first.
            if (&object->entity() != entity || !object->inserted_ || object->deleted_) continue;
            validate(*object);
            if (insert) {
                // Every parameter is bound again below: the statement is only rewound.
                sqlite3_reset(insert->handle());
            } else {
                insert = &connection_->cached(insertStatement(*entity));
                own = &changes.entities[std::string(entity->name)];
            }
            insert->bindAllInPlace(object->values_);
            insert->run();
            const QUuid id = object->id();
            own->inserted.push_back(id);
            if (projectIndex >= 0)
                if (auto owner = uuidFromValue(object->values_[static_cast<std::size_t>(projectIndex)]))
                    own->owners.emplace_back(id, *owner);
        }
        // No binding outlives the loop.
        if (insert) insert->reset();
    }
    // Updates: only the columns that changed.
    for (const auto& object : pending_) {
        if (object->inserted_ || object->deleted_) continue;
        const auto keys = object->changedKeys();
        if (keys.empty()) continue;
        validate(*object);
        std::string assignments;
        std::vector<Value> parameters;
        for (std::size_t i = 0; i < object->values_.size(); ++i) {
            if (!object->changed_[i]) continue;
            assignments += (assignments.empty() ? "" : ", ") + ident(object->entity().attributes[i].name) + " = ?";
            parameters.push_back(object->values_[i]);
        }
        // changedKeys can name relationships alone. Then no column is written, yet the record is
        // still reported as updated.
        if (!assignments.empty()) {
            // The row is found by its stored id, which also works when the id itself is among the
            // changed columns.
            parameters.push_back(object->committedValue(0));
            std::string condition = "id = ?";
            // A changed title with a condition on rating gives SET "title" = ? WHERE id = ? AND
            // "rating" IS ?. IS lets a stored null match a null, which = would not.
            for (const int i : object->saveConditions_) {
                condition += " AND " + ident(object->entity().attributes[static_cast<std::size_t>(i)].name) + " IS ?";
                parameters.push_back(object->committedValue(static_cast<std::size_t>(i)));
            }
            auto& s = connection_->cached(
                fmt::format("UPDATE {} SET {} WHERE {}", object->entity().table, assignments, condition));
            s.bindAll(parameters);
            s.run();
            // No changed row means the conditions no longer hold or the row is gone. The record is
            // not reported, and save returns it to what the database holds.
            if (!object->saveConditions_.empty() && connection_->changes() == 0) {
                skipped_.push_back(object);
                continue;
            }
        }
        auto& own = changes.entities[std::string(object->entity().name)];
        own.updated.emplace_back(object->id(), keys);
        if (auto owner = projectOf(*object, object->values_)) own.owners.emplace_back(object->id(), *owner);
    }
    // Relationship rows, but none of a record whose conditional update was dropped.
    QSet<QUuid> skippedIds;
    for (const auto& object : skipped_) skippedIds.insert(object->id());
    for (const auto& c : joinChanges_) {
        if (skippedIds.contains(c.owner)) continue;
        // OR IGNORE lets a link that is already stored pass, and a DELETE without a matching row
        // does nothing, so a repeated change does not fail the save.
        auto& s = connection_->cached(
            c.add ? fmt::format("INSERT OR IGNORE INTO {} ({}, {}) VALUES (?, ?)", c.joinTable, ident(c.ownColumn),
                                ident(c.targetColumn))
                  : fmt::format("DELETE FROM {} WHERE {} = ? AND {} = ?", c.joinTable, ident(c.ownColumn),
                                ident(c.targetColumn)));
        s.bind(1, uuidBlob(c.owner)).bind(2, uuidBlob(c.target));
        s.run();
    }
    // Deletes; records that go with a deleted parent are reported as deleted too.
    for (const auto& object : pending_) {
        if (!object->deleted_ || object->inserted_) continue;
        // Looks for records that refer to the deleted one through a to-one attribute. This has to
        // come before the DELETE, since rows that go with the parent cannot be listed afterwards.
        for (const auto* child : allEntities()) {
            for (const auto& a : child->attributes) {
                if (a.type != AttributeType::toOne || a.target != object->entity().name) continue;
                auto& s = connection_->cached(fmt::format("SELECT id FROM {} WHERE {} = ?", child->table, ident(a.name)));
                s.bind(1, object->committedValue(0));
                auto& childChanges = changes.entities[std::string(child->name)];
                while (s.step())
                    if (auto id = uuidFromValue(s.column(0))) {
                        childChanges.deleted.push_back(*id);
                        // When the parent is the project, the deleted record is itself the owner
                        // to report.
                        if (a.name == "project") childChanges.deletedOwners.emplace_back(*id, object->id());
                    }
                s.reset();
            }
        }
        auto& s = connection_->cached(fmt::format("DELETE FROM {} WHERE id = ?", object->entity().table));
        s.bind(1, object->committedValue(0));
        s.run();
        auto& own = changes.entities[std::string(object->entity().name)];
        own.deleted.push_back(object->id());
        // The owner comes from the committed values: the project the row belonged to in the
        // database, even if the record was moved in memory before it was deleted.
        if (const int p = object->entity().attributeIndex("project"); p >= 0)
            if (auto owner = uuidFromValue(object->committedValue(static_cast<std::size_t>(p))))
                own.deletedOwners.emplace_back(object->id(), *owner);
    }
}

void ObjectContext::setSavesSynced(bool synced) {
    if (synced == savesSynced_) return;
    try {
        // In WAL mode FULL syncs the log at every commit, NORMAL only before a checkpoint.
        connection_->execute(synced ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
    savesSynced_ = synced;
}

// Writes everything in one transaction and touches the records in memory only after the commit.
// When it throws, the pending records, relationship changes and rewrites are still queued, so the
// save can be tried again or rolled back.
void ObjectContext::save() {
    if (!hasChanges()) return;
    ChangeSet changes;
    changes.source = this;
    std::vector<std::pair<QUuid, std::size_t>> rewritten;
    skipped_.clear();
    try {
        SqliteTransaction transaction(*connection_);
        // Moves the foreign key checks to the commit, so a row may refer to one written later in
        // the same save. SQLite turns this off again at the end of a transaction, so it is set for
        // each save.
        connection_->execute("PRAGMA defer_foreign_keys = ON");
        writeChanges(changes);
        // Runs after the records are written and so also rewrites values from this save.
        writePrefixRewrites(changes, rewritten);
        transaction.commit();
    } catch (const SqliteError& e) {
        skipped_.clear();
        throw storeErrorFrom(e);
    }
    // Committed: the saved values become the clean state; dropped records go back to theirs and
    // are read again below.
    std::vector<QUuid> deletedIds;
    lastSkipped_.clear();
    // Marks the dropped records for the loop below; the others on the list still have the flag
    // set.
    for (const auto& object : skipped_) object->pending_ = false;
    for (const auto& object : pending_) {
        object->saveConditions_.clear();
        if (!object->pending_) {
            object->restoreCommitted();
            object->changed_.clear();
            object->changedRelationships_.clear();
            // The loaded sets may contain links that were dropped along with the update, so they
            // go too.
            object->loadedSets_.clear();
            lastSkipped_.push_back(object->id());
            continue;
        }
        object->pending_ = false;
        if (object->deleted_) {
            // A deleted record leaves the registry and loses its context, so holders keep a
            // detached object.
            deletedIds.push_back(object->id());
            unenroll(object->id());
            object->context_ = nullptr;
            continue;
        }
        object->inserted_ = false;
        // A record that only this list still holds goes away with it: its saved values are
        // never read, so they are not copied.
        if (object.use_count() == 1) continue;
        // With the old stored values and the change marks gone, the current values count as the
        // stored ones.
        object->committed_.clear();
        object->changed_.clear();
        object->changedRelationships_.clear();
    }
    pending_.clear();
    joinChanges_.clear();
    // Shows holders what the database has now, which is what made the condition fail. It follows
    // the loop because the edits must be taken back first.
    for (const auto& object : skipped_) refreshRegistered(object->entity(), {object});
    skipped_.clear();
    // Registered records that went with a deleted parent.
    for (const auto& [entity, entityChanges] : changes.entities)
        for (const QUuid& id : entityChanges.deleted)
            if (auto o = registeredObject(id)) {
                // Their rows went with the parent, so they are detached just like records deleted
                // by hand.
                o->deleted_ = true;
                o->context_ = nullptr;
                unenroll(id);
            }
    // Registered records take the rewritten values, in the order the rewrites ran.
    for (const auto& [id, i] : rewritten) {
        auto o = registeredObject(id);
        const PrefixRewrite& r = rewrites_[i];
        const auto index = static_cast<std::size_t>(r.attribute);
        // Passes over ids that are not live here and values whose stored text does not begin with
        // the old prefix, such as one read again just above with the new text in it.
        if (!o || &o->entity() != r.entity || !beginsWith(o->committedValue(index), r.from)) continue;
        o->takeStoredValue(index, r.to + std::get<std::string>(o->committedValue(index)).substr(r.from.size()));
    }
    // Cleared only now, because the loop above looks the rewrites up by position.
    rewrites_.clear();
    pruneReleased();
    // Raises the count that mergeChanges compares, so that rows read for this context before this
    // save are not taken over the values it has just stored.
    if (held_) held_->noteSaved();
    lastSaved_ = changes;
    // Comes last, when the registry and held_ are up to date. The connection is lent for reading
    // the rows the view context holds, and lastSaved_ has its copy before changes is moved away.
    store_->publish(std::move(changes), connection_.get());
}

// A released record's entry would otherwise keep its whole allocation (made with make_shared)
// alive as long as the context. Pruning once the registry has doubled keeps the cost per save
// flat.
void ObjectContext::pruneReleased() {
    if (registered_.size() <= pruneAbove_) return;
    for (auto it = registered_.begin(); it != registered_.end();)
        it = it.value().expired() ? registered_.erase(it) : std::next(it);
    // With 3000 live entries left, the next pruning comes once the registry exceeds 6000; a small
    // registry is left alone up to 1024.
    pruneAbove_ = std::max<qsizetype>(1024, 2 * registered_.size());
}

// Takes back the queued changes in memory without a query. Stored records return to their
// committed values, and deleted ones are live again, since they had stayed registered. Inserted
// ones have no stored state to return to, so they are detached and marked as deleted.
void ObjectContext::rollback() {
    for (const auto& object : pending_) {
        object->pending_ = false;
        object->saveConditions_.clear();
        if (object->inserted_) {
            unenroll(object->id());
            object->context_ = nullptr;
            object->deleted_ = true;
            continue;
        }
        object->restoreCommitted();
        object->changed_.clear();
        object->changedRelationships_.clear();
        // Sets with unsaved links in them are dropped, as the links will not be written.
        object->loadedSets_.clear();
        object->deleted_ = false;
    }
    pending_.clear();
    joinChanges_.clear();
    rewrites_.clear();
}

// Reads the stored values of live records again. A record whose row is gone keeps its values.
// Errors are logged and not thrown, because this runs after a commit, when there is nothing left
// to undo.
void ObjectContext::refreshRegistered(const EntityDescription& entity,
                                      const std::vector<std::shared_ptr<ManagedObject>>& objects) {
    const auto take = [](ManagedObject& object, const SqliteStatement& s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) object.takeStoredValue(i, s.column(static_cast<int>(i)));
    };
    const std::size_t n = entity.attributes.size();
    try {
        if (objects.size() <= refreshOneByOneLimit) {
            auto& s = connection_->cached(
                fmt::format("SELECT {} FROM {} e WHERE e.id = ?", selectColumns(entity), entity.table));
            for (const auto& object : objects) {
                // The statement is reused for the next record, so it is reset after each one,
                // found or not.
                s.bind(1, object->committedValue(0));
                if (s.step()) take(*object, s, n);
                s.reset();
            }
            return;
        }
        // Many records: one id-list fetch per chunk instead of one statement per record.
        QHash<QUuid, ManagedObject*> byId;
        std::vector<QUuid> ids;
        ids.reserve(objects.size());
        for (const auto& object : objects) {
            byId.insert(object->id(), object.get());
            ids.push_back(object->id());
        }
        // Rows come in whatever order SQLite finds them, so each is matched to its object by id.
        readRowsWithIds(*connection_, entity, ids, [&](const QUuid& id, const SqliteStatement& s) {
            if (ManagedObject* object = byId.value(id)) take(*object, s, n);
        });
    } catch (const SqliteError& e) {
        AppLogger::coreData().error("Failed to fetch {}: {}", entity.name, priv(std::string(e.what())));
    }
}

// Works on the connection it is given and not on the context's own. take must copy what it needs
// before it returns, since the next step replaces the row. Ids without a row are passed over, and
// an empty list runs no query.
void ObjectContext::readRowsWithIds(SqliteConnection& connection, const EntityDescription& entity,
                                    const std::vector<QUuid>& ids,
                                    const std::function<void(const QUuid&, const SqliteStatement&)>& take) {
    const std::string select = fmt::format("SELECT {} FROM {} e WHERE ", selectColumns(entity), entity.table);
    for (std::size_t start = 0; start < ids.size(); start += refreshChunk) {
        const auto from = ids.begin() + static_cast<std::ptrdiff_t>(start);
        SqlFragment f = Predicate::idIn(std::vector<QUuid>(from, from + static_cast<std::ptrdiff_t>(
                                                                           std::min(refreshChunk, ids.size() - start))))
                            .toSql(entity);
        auto& s = connection.cached(select + f.sql);
        s.bindAll(f.parameters);
        while (s.step())
            if (const auto id = uuidFromValue(s.column(0))) take(*id, s);
        s.reset();
    }
}

// Brings another context's saved changes into the records that are live here. Those not held are
// ignored, as a later fetch reads their new rows. For each entity the updated records are
// refreshed first, then deleted ones are detached and taken out of the loaded relationship sets. A
// change set of this context is skipped because save has already applied it.
void ObjectContext::mergeChanges(const ChangeSet& changes) {
    if (changes.source == this) return;
    const PreparedChanges* prepared = changes.prepared.get();
    // Rows read for this context after the commit, unless a save of its own came after them.
    const bool preparedRows = prepared != nullptr && held_ && prepared->heldBy == held_.get() && prepared->rowsRead &&
                              prepared->heldSaves == held_->saves();
    for (const auto& [entityName, entityChanges] : changes.entities) {
        const EntityDescription* entity = entityNamed(entityName);
        if (entity == nullptr) continue;
        std::vector<std::shared_ptr<ManagedObject>> stale;
        // Drops a relationship set that changed elsewhere, as its list of ids is out of date. A
        // set that was also edited here stays, so the unsaved edit is not lost.
        const auto noteStale = [&](std::shared_ptr<ManagedObject> object, const std::vector<std::string>& keys) {
            for (const auto& key : keys)
                if (entity->relationship(key) && object->changedRelationships_.count(key) == 0)
                    object->loadedSets_.erase(std::remove_if(object->loadedSets_.begin(), object->loadedSets_.end(),
                                                             [&](const auto& s) { return s.first == key; }),
                                              object->loadedSets_.end());
            stale.push_back(std::move(object));
        };
        const QHash<QUuid, std::size_t>* index = nullptr;
        if (prepared != nullptr)
            if (const auto found = prepared->updatedIndex.find(entityName); found != prepared->updatedIndex.end())
                index = &found->second;
        if (index != nullptr && static_cast<std::size_t>(registered_.size()) < entityChanges.updated.size()) {
            // Fewer records held than changed: look the held ones up in the saving thread's index.
            for (auto it = registered_.cbegin(); it != registered_.cend(); ++it) {
                // The position counts only if it lies inside the list and the entry there has the
                // same id; otherwise the record is passed over.
                const auto position = index->constFind(it.key());
                if (position == index->constEnd() || *position >= entityChanges.updated.size() ||
                    entityChanges.updated[*position].first != it.key())
                    continue;
                auto object = it.value().lock();
                if (!object || &object->entity() != entity) continue;
                noteStale(std::move(object), entityChanges.updated[*position].second);
            }
        } else {
            // The usual case of few changes: look each one up in the registry. With 200 records
            // held and 50,000 updated, the branch above needs 200 lookups where this one would
            // need 50,000.
            for (const auto& [id, keys] : entityChanges.updated) {
                auto object = registeredObject(id);
                if (!object || &object->entity() != entity) continue;
                noteStale(std::move(object), keys);
            }
        }
        if (preparedRows) {
            // Take the rows read on the saving thread; read only those registered since.
            std::vector<std::shared_ptr<ManagedObject>> unread;
            for (auto& object : stale) {
                const auto row = prepared->rows.constFind(object->id());
                // Values are taken by position, so a row of another length cannot be used and the
                // record is read again.
                if (row == prepared->rows.constEnd() || row->size() != object->values_.size()) {
                    unread.push_back(std::move(object));
                    continue;
                }
                for (std::size_t i = 0; i < row->size(); ++i) object->takeStoredValue(i, (*row)[i]);
            }
            stale = std::move(unread);
        }
        // After prepared rows were taken, just the records without one are left here.
        if (!stale.empty()) refreshRegistered(*entity, stale);
        for (const QUuid& id : entityChanges.deleted) {
            auto object = registeredObject(id);
            if (!object) continue;
            unenroll(id);
            // Unsaved edits of a record deleted elsewhere are given up, since an update would find
            // no row to change.
            if (object->pending_) {
                pending_.erase(std::remove(pending_.begin(), pending_.end(), object), pending_.end());
                object->pending_ = false;
            }
            object->deleted_ = true;
            object->context_ = nullptr;
        }
        // Relationship sets that list deleted records.
        if (!entityChanges.deleted.empty()) {
            QSet<QUuid> gone;
            // Looks at live records of any entity, because a set can list ids of another entity
            // than its owner's.
            for (auto it = registered_.begin(); it != registered_.end(); ++it) {
                auto o = it.value().lock();
                if (!o || o->loadedSets_.empty()) continue;
                // The lookup set is built at the first record that has loaded sets, and not at all
                // when there is none.
                if (gone.isEmpty()) gone = QSet<QUuid>(entityChanges.deleted.begin(), entityChanges.deleted.end());
                for (auto& [name, ids] : o->loadedSets_)
                    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const QUuid& x) { return gone.contains(x); }),
                              ids.end());
            }
        }
    }
}

}  // namespace vardel
