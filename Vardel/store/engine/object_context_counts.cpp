// The context's counts: the records per value of one or more keys (the facets), in parts over the
// parallel read connections for a large table, and the related records per target of a to-many
// relationship.

#include "Vardel/store/engine/object_context.h"

#include "Vardel/store/engine/object_context_internal.h"
#include "Vardel/store/engine/parallel_reads.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <unordered_map>

namespace vardel {

using namespace object_context_internal;

namespace {

// The counts of the distinct values of each column of a statement's rows, tallied from the values
// in place: one Value per distinct value, not per row. Facet columns have few distinct values and
// rows in index order repeat the last one, so the last match is tried first, then the few values
// seen, and a hash table only once there are many.
class ValueTally {
public:
    explicit ValueTally(std::size_t columns) : columns_(columns) {}

    // Counts the row's values weight times.
    void add(const SqliteStatement& s, std::int64_t weight = 1) {
        // The column type is read before any value, because SQLite leaves it undefined once a
        // value has been converted to another type.
        sqlite3_stmt* stmt = s.handle();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const int c = static_cast<int>(i);
            const int type = sqlite3_column_type(stmt, c);
            // The key starts with the type code, so that values of different types with the same
            // bytes stay apart: a text and a blob that both hold "ab" get two entries. Reusing
            // key_ saves an allocation per row.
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
                // The length is asked for after the text or blob, since fetching a text may
                // convert it and the byte count must be that of the converted form. An empty blob
                // comes back as a null pointer, which leaves the type code alone as the key.
                const void* p = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, c))
                                                    : sqlite3_column_blob(stmt, c);
                const int n = sqlite3_column_bytes(stmt, c);
                if (p != nullptr) key_.append(static_cast<const char*>(p), static_cast<std::size_t>(n));
                break;
            }
            // A null has no bytes to add: all nulls of a column share the key of the type code
            // alone and are counted as one value.
            default: break;
            }
            // find adds a new value with a count of 0, so the same addition serves a first
            // sighting and a repeat.
            columns_[i].entries[find(columns_[i], s, c)].second += weight;
        }
    }

    // The entries stand in the order the values were first seen, not sorted; the caller sorts them
    // by merging them into a map.
    const std::vector<std::pair<Value, std::int64_t>>& entries(std::size_t column) const {
        return columns_[column].entries;
    }

private:
    static constexpr std::size_t scanLimit = 16;

    struct Column {
        // keys[k] and entries[k] describe the same value, and index maps a key to that k, so the
        // two vectors must grow together.
        std::vector<std::string> keys;
        std::vector<std::pair<Value, std::int64_t>> entries;
        std::unordered_map<std::string, std::size_t> index;  // filled above scanLimit values
        std::size_t last = 0;
    };

    std::size_t find(Column& column, const SqliteStatement& s, int c) {
        // The size check covers a column without values, where last is 0 but there is no key to
        // compare.
        if (column.last < column.keys.size() && column.keys[column.last] == key_) return column.last;
        if (column.keys.size() <= scanLimit) {
            for (std::size_t k = 0; k < column.keys.size(); ++k)
                if (column.keys[k] == key_) return column.last = k;
        } else if (const auto it = column.index.find(key_); it != column.index.end()) {
            return column.last = it->second;
        }
        const std::size_t k = column.keys.size();
        column.keys.push_back(key_);
        // This is the only place where a Value is built: rows that repeat a known value compare
        // raw bytes only.
        column.entries.emplace_back(s.column(c), 0);
        if (k + 1 > scanLimit) {
            // The 17th value is the first to pass the limit. The index is still empty then, so all
            // 17 keys go in at once; later values are added singly. From then on the lookup relies
            // on the index holding every key.
            if (column.index.empty())
                for (std::size_t j = 0; j < column.keys.size(); ++j) column.index.emplace(column.keys[j], j);
            else
                column.index.emplace(key_, k);
        }
        return column.last = k;
    }

    // The key of the value at hand, passed from add to find through this member: add must fill it
    // for a column before it calls find.
    std::string key_;
    std::vector<Column> columns_;
};

}  // namespace

std::vector<std::pair<Value, std::int64_t>> ObjectContext::countsGroupedBy(const FetchRequest& request,
                                                                           const std::string& key) {
    const EntityDescription& entity = requireEntity(request.entityName);
    // The key becomes part of the SQL text, as a column name cannot be a bound parameter, so only
    // a known attribute gets through.
    if (entity.attributeIndex(key) < 0)
        throw StoreError(StoreError::Domain::store, 134060, fmt::format("Unknown key {} for {}.", key, entity.name));
    RenderedQuery q = renderWhere(entity, request);
    const std::string column = "e." + ident(key);
    std::vector<std::pair<Value, std::int64_t>> out;
    try {
        // SQLite puts all nulls in one group and sorts it first, so records without a value are
        // counted too, at the front of the result.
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

// Returns one list per key, in the order of keys, each sorted by value. The rows are grouped by
// combinations of values, and every combination adds its count to each key's tally: (a, x) with 3
// and (a, y) with 2 give a = 5 for the first key, x = 3 and y = 2 for the second.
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
    // compareValues decides both the order of each result and which values count as the same when
    // the parts are merged.
    std::vector<std::map<Value, std::int64_t, decltype(less)>> tallies(keys.size(),
                                                                      std::map<Value, std::int64_t, decltype(less)>(less));
    try {
        // A large table is counted in parts; every part tallies the values of its rows itself.
        if (const int parts = keys.empty() ? 1 : readParts(entity); parts > 1) {
            // Both statements end in a WHERE clause, which term() fills with "1" when there is no
            // predicate, so that a slice can simply append its range with AND. This one returns a
            // row per record, for the slices by rowid.
            const std::string base = fmt::format("SELECT {} FROM {} e WHERE {}", columns, entity.table, q.term());
            const std::string grouped =
                fmt::format("SELECT {}, COUNT(*) FROM {} e WHERE {}", columns, entity.table, q.term());
            std::vector<Slice> slices = keyRangeSlices(*connection_, entity, keys, q, grouped, columns, parts);
            // Ranges of rowids serve when no index suits the keys. Their rows come in no useful
            // key order, so they are tallied one by one instead of grouped in SQL.
            if (slices.empty()) slices = rowidSlices(rowidSpan(*connection_, entity.table), q, base, parts);
            // Each task writes to a tally of its own, so tasks on different connections share no
            // counts. The vector has its full size before any task refers to it and must not
            // change during the run.
            std::vector<ValueTally> partTallies(slices.size(), ValueTally(keys.size()));
            std::vector<ParallelReads::Task> work;
            for (std::size_t i = 0; i < slices.size(); ++i)
                work.emplace_back([&, i](SqliteConnection& c) {
                    auto& s = c.cached(slices[i].sql);
                    s.bindAll(slices[i].parameters);
                    auto& tally = partTallies[i];
                    // The count of a grouped row follows the key columns, so with two keys it is
                    // column 2.
                    const int weight = static_cast<int>(keys.size());
                    while (s.step()) tally.add(s, slices[i].grouped ? s.columnInt(weight) : 1);
                    s.reset();
                });
            // The parts are merged only after a successful run. When it fails, tallies is still
            // empty and the count below starts from nothing.
            if (parallel_->run(*connection_, work)) {
                ++readsInParts_;
                // A value may turn up in several parts, so its counts are added: 40 in one and 25
                // in another give 65.
                for (const auto& tally : partTallies)
                    for (std::size_t k = 0; k < keys.size(); ++k)
                        for (const auto& [value, count] : tally.entries(k)) tallies[k][value] += count;
                std::vector<std::vector<std::pair<Value, std::int64_t>>> out;
                for (auto& t : tallies) out.emplace_back(t.begin(), t.end());
                return out;
            }
            // Another connection committed meanwhile: count again on this connection alone.
        }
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

// Counts, for each target, the join rows that lead to a matching record: if A and B are linked to
// t1 and only A to t2, the result is t1 = 2 and t2 = 1. A target without a matching record is
// absent rather than 0.
std::vector<std::pair<QUuid, std::int64_t>> ObjectContext::relatedCounts(const FetchRequest& request,
                                                                         const std::string& relationship) {
    const EntityDescription& entity = requireEntity(request.entityName);
    const RelationshipDescription* r = entity.relationship(relationship);
    if (r == nullptr || r->joinTable.empty())
        throw StoreError(StoreError::Domain::store, 134060,
                         fmt::format("Unknown to-many relationship {} for {}.", relationship, entity.name));
    RenderedQuery q = renderWhere(entity, request);
    const std::string target = "r." + ident(r->targetColumn);
    // The GROUP BY is kept apart from this text because a part has to add its range to the WHERE
    // clause first.
    const std::string base =
        fmt::format("SELECT {0}, COUNT(*) FROM {1} r JOIN {2} e ON e.id = r.{3} WHERE {4}", target, r->joinTable,
                    entity.table, ident(r->ownColumn), q.term());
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
            // This point is reached only outside a transaction, as other connections cannot see
            // changes that are not committed yet. The size that matters is that of the join table,
            // so readParts, which measures the entity's table, is not used.
            const RowidSpan span = rowidSpan(*connection_, r->joinTable);
            if (span.size() > 0 && span.size() >= parallelMinimumRows_) {
                const int parts = parallel_->width() * partsPerConnection;
                std::vector<Value> sample;
                // The sample ignores the predicate. That can make the parts uneven but not wrong,
                // since the ranges cover the ids whatever the boundaries are.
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
                    // The ranges include their lower bound and exclude their upper one: bounds b0
                    // and b1 give below b0, from b0 to below b1, and from b1 up. All rows of one
                    // target thus fall in a single part, and no count is split.
                    for (std::size_t i = 0; i < n; ++i)
                        work.emplace_back([&, i](SqliteConnection& c) {
                            std::string sql = base;
                            std::vector<Value> parameters = q.parameters;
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
                        // The ranges ascend and each part is sorted, so joining them in order
                        // gives the same order as the single read.
                        for (auto& part : results) out.insert(out.end(), part.begin(), part.end());
                        return out;
                    }
                }
            }
        }
        Counts out;
        // Small tables, open transactions, samples without boundaries and failed runs all end
        // here, with one read on the context's own connection.
        readAll(*connection_, base + grouped, q.parameters, out);
        return out;
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}

}  // namespace vardel
