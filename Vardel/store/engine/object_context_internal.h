#pragma once

// What the object context's source files share: the rendering of a fetch request as SQL, the store
// error a SQLite fault becomes, and the planner that cuts a read of a large table into parts for
// parallel reads (object_context_read_parts.cpp). For the object context's sources only.

#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/sqlite_database.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::object_context_internal {

// A column or table name quoted for SQL.
inline std::string ident(std::string_view identifier) { return fmt::format("\"{}\"", identifier); }

// The description of the named entity; a StoreError when there is none.
const EntityDescription& requireEntity(std::string_view name);

// The store error a SQLite fault becomes: a locked database and a full disk are named as such.
StoreError storeErrorFrom(const SqliteError& e);

// The ORDER BY clause of the sort descriptors (empty without any); a StoreError for an unknown key.
std::string orderBy(const EntityDescription& entity, const std::vector<SortDescriptor>& sorts);

// A fetch request's predicate as SQL and its parameters.
struct RenderedQuery {
    std::string where;
    std::string condition;  // the predicate's SQL without " WHERE "; empty without a predicate
    std::vector<Value> parameters;

    // The condition as one term to follow a WHERE of its own ("1" without a predicate).
    std::string term() const { return condition.empty() ? std::string("1") : "(" + condition + ")"; }
};

RenderedQuery renderWhere(const EntityDescription& entity, const FetchRequest& request);

// The LIMIT clause of the request (empty without a limit or an offset); adds its parameters.
std::string limitClause(const FetchRequest& request, std::vector<Value>& parameters);

// The first n columns of the statement's current row.
std::vector<Value> readRow(const SqliteStatement& s, std::size_t n);

// The rowids of a table lie in [first, last]; none when it is empty.
struct RowidSpan {
    std::int64_t first = 0;
    std::int64_t last = -1;
    std::int64_t size() const { return last - first + 1; }
};

RowidSpan rowidSpan(SqliteConnection& c, std::string_view table);

// `count` rowids spread over the span as one JSON array, the same ones for the same span.
std::string sampleRowids(RowidSpan span, std::size_t count);

// Boundaries between the parts of a read, from a sorted sample: up to parts - 1 values that cut
// it into even pieces, without nulls (a null is below every other value and goes to the part of
// the nulls) and without repeats.
std::vector<Value> boundariesOf(const std::vector<Value>& sorted, int parts);

// A read runs in this many parts per connection, taken one after another by whichever connection
// is free: the parts need not be even.
inline constexpr int partsPerConnection = 4;
// The part boundaries come from the values of this many rows, which cost a lookup each.
inline constexpr std::size_t sampleSize = 1024;

// One statement of a read in parts. A grouped one ends each row with the number of rows it stands for.
struct Slice {
    std::string sql;
    std::vector<Value> parameters;
    bool grouped = false;
};

// Parts of the rows of base (a SELECT with a WHERE clause) by ranges of rowids; the first and last
// are open below and above, so that together they hold every row.
std::vector<Slice> rowidSlices(RowidSpan span, const RenderedQuery& q, const std::string& base, int parts);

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
                                  const std::string& columns, int parts);

}  // namespace vardel::object_context_internal
