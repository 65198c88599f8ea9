// The planner of reads in parts: how a read of a large table is cut into ranges (of the first
// sort key, of the grouped keys, or of rowids) that the context's parallel read connections take
// one after another.

#include "Vardel/store/engine/object_context.h"

#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/object_context_internal.h"
#include "Vardel/store/engine/parallel_reads.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

namespace vardel {

using namespace object_context_internal;

namespace object_context_internal {

namespace {

// Tells whether the schema declares the column NOT NULL. A column that is not found yields no row
// and counts as nullable.
bool columnNotNull(SqliteConnection& c, std::string_view table, const std::string& column) {
    auto& s = c.cached(fmt::format("SELECT \"notnull\" FROM pragma_table_info('{}') WHERE name = ?", table));
    s.bind(1, column);
    const bool notNull = s.step() && s.columnInt(0) != 0;
    s.reset();
    return notNull;
}

}  // namespace

RowidSpan rowidSpan(SqliteConnection& c, std::string_view table) {
    // Two subqueries let SQLite seek each end of the table directly; min and max in one SELECT
    // would scan it. For an empty table both are null and the span keeps its default, whose size
    // is 0.
    auto& s = c.cached(fmt::format("SELECT (SELECT min(rowid) FROM {0}), (SELECT max(rowid) FROM {0})", table));
    RowidSpan span;
    if (s.step() && !s.isNullColumn(0)) {
        span.first = s.columnInt(0);
        span.last = s.columnInt(1);
    }
    s.reset();
    return span;
}


// The span must not be empty, as its size is the divisor. Rowids may repeat or fall in gaps left
// by deleted rows, so a query on them can find fewer rows than count.
std::string sampleRowids(RowidSpan span, std::size_t count) {
    std::mt19937_64 random(static_cast<std::uint64_t>(span.first) * 31 + static_cast<std::uint64_t>(span.last));
    std::string ids = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) ids += ',';
        ids += std::to_string(span.first + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span.size())));
    }
    return ids + "]";
}


// Takes the values at even steps: 8 values in 4 parts give those at positions 2, 4 and 6. In 1 1 1
// 1 1 1 2 3 these are 1, 1 and 2, so the bounds are 1 and 2 and the read has three parts. With
// fewer values than parts there are no boundaries.
std::vector<Value> boundariesOf(const std::vector<Value>& sorted, int parts) {
    std::vector<const Value*> values;
    for (const auto& v : sorted)
        if (!isNull(v)) values.push_back(&v);
    std::vector<Value> out;
    if (values.size() < static_cast<std::size_t>(parts)) return out;
    for (int j = 1; j < parts; ++j) {
        const Value& v = *values[values.size() * static_cast<std::size_t>(j) / static_cast<std::size_t>(parts)];
        if (out.empty() || !valuesEqual(out.back(), v)) out.push_back(v);
    }
    return out;
}

std::vector<Slice> rowidSlices(RowidSpan span, const RenderedQuery& q, const std::string& base, int parts) {
    std::vector<Slice> slices;
    // The quotient and the remainder are spread separately, which avoids multiplying the whole
    // size by at. For rowids 1 to 10 in 4 parts the cuts are 3, 6 and 8, giving parts of 2, 3, 2
    // and 3 rowids.
    const auto cut = [&](int at) { return span.first + span.size() / parts * at + span.size() % parts * at / parts; };
    for (int i = 0; i < parts; ++i) {
        Slice slice{base, q.parameters};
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

std::vector<Slice> keyRangeSlices(SqliteConnection& c, const EntityDescription& entity,
                                  const std::vector<std::string>& keys, const RenderedQuery& q, const std::string& base,
                                  const std::string& columns, int parts) {
    // m is the number of keys in a boundary. A nullable second key is left out, because a null
    // meets neither >= nor < and its rows would drop out of the pieces that compare it.
    const std::size_t m = keys.size() > 1 && columnNotNull(c, entity.table, keys[1]) ? 2 : 1;
    const std::string first = "e." + ident(keys[0]);
    const std::string second = m > 1 ? "e." + ident(keys[1]) : std::string();
    std::string list = first + (m > 1 ? ", " + second : std::string());
    std::string sql = fmt::format("SELECT {} FROM {} e WHERE e.rowid IN (SELECT value FROM json_each(?)) AND {} IS NOT NULL",
                                  list, entity.table, first);
    std::vector<Value> parameters{sampleRowids(rowidSpan(c, entity.table), sampleSize)};
    if (!q.condition.empty()) {
        sql += " AND (" + q.condition + ")";
        // The order of the parameters follows the placeholders: first the JSON array of rowids,
        // then the predicate's values.
        parameters.insert(parameters.end(), q.parameters.begin(), q.parameters.end());
    }
    sql += " ORDER BY " + list;
    std::vector<std::vector<Value>> sample;
    auto& s = c.cached(sql);
    s.bindAll(parameters);
    while (s.step()) sample.push_back(readRow(s, m));
    s.reset();
    // With fewer than four sampled rows per part, 64 for 16 parts, the boundaries would say little
    // about the table; the empty result makes the caller cut by rowid.
    if (sample.size() < 4 * static_cast<std::size_t>(parts)) return {};
    const auto same = [&](const std::vector<Value>& a, const std::vector<Value>& b) {
        for (std::size_t j = 0; j < m; ++j)
            if (!valuesEqual(a[j], b[j])) return false;
        return true;
    };
    // These point into sample, which must not change from here on.
    std::vector<const std::vector<Value>*> bounds;
    for (int i = 1; i < parts; ++i) {
        const auto& b = sample[sample.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(parts)];
        if (bounds.empty() || !same(*bounds.back(), b)) bounds.push_back(&b);
    }
    std::vector<Slice> slices;
    const auto piece = [&](std::string condition, std::vector<Value> values) {
        Slice slice{base + condition, q.parameters, true};
        slice.parameters.insert(slice.parameters.end(), values.begin(), values.end());
        slices.push_back(std::move(slice));
    };
    if (!columnNotNull(c, entity.table, keys[0])) piece(fmt::format(" AND {} IS NULL", first), {});
    // Range i runs from bounds[i - 1] to bounds[i], open at the two ends. With more than one part
    // the sample gives at least one boundary, so low and high are never both null, which the last
    // branch for pairs relies on.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        const std::vector<Value>* low = i > 0 ? bounds[i - 1] : nullptr;
        const std::vector<Value>* high = i < bounds.size() ? bounds[i] : nullptr;
        if (m == 1) {
            // The first range excludes nulls, as they have the piece of their own above and would
            // otherwise be counted twice.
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
        // Both ends share the first value, so one piece is enough: from (a, 3) to (a, 7) it reads
        // a with a second key from 3 to below 7.
        if (low && high && valuesEqual((*low)[0], (*high)[0])) {
            piece(fmt::format(" AND {0} = ? AND {1} >= ? AND {1} < ?", first, second), {(*low)[0], (*low)[1], (*high)[1]});
            continue;
        }
        // Otherwise the range falls into up to three pieces: from (a, 3) to (c, 5) they are a with
        // a second key from 3 up, everything strictly between a and c, and c with a second key
        // below 5.
        if (low) piece(fmt::format(" AND {} = ? AND {} >= ?", first, second), {(*low)[0], (*low)[1]});
        // The values of the first key strictly between the ends.
        if (low && high) piece(fmt::format(" AND {0} > ? AND {0} < ?", first), {(*low)[0], (*high)[0]});
        else if (low) piece(fmt::format(" AND {} > ?", first), {(*low)[0]});
        else piece(fmt::format(" AND {} < ?", first), {(*high)[0]});
        if (high) piece(fmt::format(" AND {} = ? AND {} < ?", first, second), {(*high)[0], (*high)[1]});
    }
    // The grouping is added last, as it must follow every condition, and names all keys even where
    // only one bounds the ranges.
    for (auto& slice : slices) slice.sql += " GROUP BY " + columns;
    // Without an index that seeks to the pieces each part would read every row, and without one in
    // the order of all the keys it would sort its rows to group them.
    const std::string bounded = (m > 1 ? second : first) + " >= ?";
    // One piece with a lower bound on the last bounding key stands for all in the check of the
    // plan.
    const auto probeAt = std::find_if(slices.begin(), slices.end(),
                                      [&](const Slice& slice) { return slice.sql.find(bounded) != std::string::npos; });
    if (probeAt == slices.end()) return {};
    const Slice& probe = *probeAt;
    auto plan = c.prepare("EXPLAIN QUERY PLAN " + probe.sql);
    plan.bindAll(probe.parameters);
    // The plan's text shows a seek as the column followed by > even for >=. With two keys it is
    // the second that must appear, so an index on the first key alone does not pass.
    const std::string seek = std::string(keys[m - 1]) + ">";
    bool seeks = false;
    bool sorts = false;
    while (plan.step()) {
        const std::string detail = plan.columnText(3);
        if (detail.find(seek) != std::string::npos) seeks = true;
        // SQLite reports a temporary B-tree when it has to sort rows for the grouping.
        if (detail.find("TEMP B-TREE") != std::string::npos) sorts = true;
    }
    return seeks && !sorts ? slices : std::vector<Slice>{};
}

}  // namespace object_context_internal

int ObjectContext::readParts(const EntityDescription& entity) const {
    // A result of 1 means a read on the context's connection alone. An open transaction forces it,
    // as its uncommitted changes are invisible to the other connections.
    if (!parallel_ || sqlite3_get_autocommit(connection_->handle()) == 0) return 1;
    const std::int64_t rows = rowidSpan(*connection_, entity.table).size();
    // The number of rows is the width of the rowid span, so gaps count as rows. A width of 4
    // connections gives 16 parts.
    return rows > 0 && rows >= parallelMinimumRows_ ? parallel_->width() * partsPerConnection : 1;
}

void ObjectContext::setParallelReads(int connections, std::int64_t minimumRows) {
    parallelMinimumRows_ = minimumRows;
    // An in-memory store is read on its own connection only, and a single connection has nothing
    // to share out. An existing pool of the same width is kept, while the new minimum applies in
    // any case.
    if (connections <= 1 || store_->isInMemory()) parallel_.reset();
    else if (!parallel_ || parallel_->width() != connections) parallel_ = std::make_unique<ParallelReads>(*store_, connections);
}

}  // namespace vardel
