// The context's reads of values: columns of the matching records without registering them, in
// parts over the parallel read connections for a sorted read of a large table, and the texts of
// one column streamed to a callback.

#include "Vardel/store/engine/object_context.h"

#include "Vardel/store/engine/object_context_internal.h"
#include "Vardel/store/engine/parallel_reads.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>

namespace vardel {

using namespace object_context_internal;

namespace {

// Value fetches end their order with the id, which is unique: records that tie on every sort key
// come in one order, whatever plan or part of the table reads them. The indexes that serve the
// grid's orders hold the id right after its sort keys, so this adds no sort.
std::string valuesOrderBy(const EntityDescription& entity, const std::vector<SortDescriptor>& sorts) {
    std::string sql = orderBy(entity, sorts);
    const bool byId = std::any_of(sorts.begin(), sorts.end(), [](const SortDescriptor& s) { return s.key == "id"; });
    if (!sql.empty() && !byId) sql += ", e.\"id\" ASC";
    return sql;
}

}  // namespace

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
        const int parts = order.empty() || limited ? 1 : readParts(entity);
        if (parts > 1) {
            const SortDescriptor& first = request.sortDescriptors.front();
            const RowidSpan span = rowidSpan(*connection_, entity.table);
            const std::string key = "e." + ident(first.key);
            // The sample comes from the matching records, or from all of them when too few match.
            std::vector<Value> sample;
            for (const bool filtered : {true, false}) {
                if (!filtered && q.condition.empty()) break;
                std::string sql = fmt::format("SELECT {} FROM {} e WHERE e.rowid IN (SELECT value FROM json_each(?))",
                                              key, entity.table);
                std::vector<Value> parameters{sampleRowids(span, sampleSize)};
                if (filtered && !q.condition.empty()) {
                    sql += " AND (" + q.condition + ")";
                    parameters.insert(parameters.end(), q.parameters.begin(), q.parameters.end());
                }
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
                    const auto add = [&](const char* op, const Value& bound) {
                        condition += fmt::format(" AND {} {} ?", compared, op);
                        parameters.push_back(bound);
                    };
                    if (first.ascending) {
                        if (i > 0) add(">=", bounds[i - 1]);
                        if (i < bounds.size()) add("<", bounds[i]);
                    } else {
                        if (i > 0) add("<", bounds[i - 1]);
                        if (i < bounds.size()) add(">=", bounds[i]);
                    }
                    const bool nullsHere = first.ascending ? i == 0 : i == n - 1;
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
                std::vector<std::vector<std::vector<Value>>> results(n);
                std::vector<ParallelReads::Task> work;
                for (std::size_t i = 0; i < n; ++i)
                    work.emplace_back([&, i](SqliteConnection& c) {
                        for (std::size_t k = 0; k < ranges[i].sql.size(); ++k)
                            readAll(c, ranges[i].sql[k], ranges[i].parameters[k], results[i]);
                    });
                if (parallel_->run(*connection_, work)) {
                    ++readsInParts_;
                    std::size_t total = 0;
                    for (const auto& r : results) total += r.size();
                    std::vector<std::vector<Value>> rows;
                    rows.reserve(total);
                    for (auto& r : results) std::move(r.begin(), r.end(), std::back_inserter(rows));
                    return rows;
                }
                // Another connection committed meanwhile: read again on this connection alone.
            }
        }
        std::string sql = fmt::format("SELECT {} FROM {} e{}{}", columns, entity.table, q.where, order);
        sql += limitClause(request, q.parameters);
        std::vector<std::vector<Value>> rows;
        readAll(*connection_, sql, q.parameters, rows);
        return rows;
    } catch (const SqliteError& e) {
        throw storeErrorFrom(e);
    }
}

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

}  // namespace vardel
