/*
 * Builds condition trees and gives each of them two readings: toSql turns a tree into SQL text
 * with parameters for SQLite, and evaluate tests the same tree on an object in memory. Both walk
 * the same nodes, and leafSql and leafEvaluate hold the rules for a single comparison, so a change
 * to one needs its twin in the other. Parameters are bound by position, so they are appended in
 * the order in which their question marks appear in the text. The SQL may call functions that
 * registerStoreFunctions adds, which therefore has to run on a connection before such a fragment
 * does.
 */
#include "Vardel/store/engine/predicate.h"

#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/support/text_folding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vardel {

// The result is a bit mask, and 0 means that text is compared as it is. leafSql then leaves out
// vardel_fold, which keeps the bare column in the SQL, where an ordinary index on it can serve.
int CompareOptions::fold() const {
    return (caseInsensitive ? foldCase : 0) | (diacriticInsensitive ? foldDiacritics : 0);
}

// One struct serves all kinds, and kind decides which fields count. A compare reads key, op and
// options, with value for its operand or values when op is in; any adds relationship to these. A
// count reads relationship, op and value, which holds an int64. anyRelatedId and negation read the
// front of ids and of children without a check, so their factories must put one element there.
struct Predicate::Node {
    enum class Kind { compare, any, count, idIn, anyRelatedId, conjunction, disjunction, negation, constant };
    Kind kind = Kind::constant;
    std::string key;
    std::string relationship;
    CompareOp op = CompareOp::equal;
    CompareOptions options;
    Value value;
    std::vector<Value> values;
    std::vector<QUuid> ids;
    std::vector<Predicate> children;
    bool constant = true;
};

namespace {

using Node = Predicate::Node;

// Quoting lets a column carry a name that is also an SQL keyword. leafSql calls this only after
// requireAttribute has found the name in the entity.
std::string ident(std::string_view identifier) { return fmt::format("\"{}\"", identifier); }

std::string_view opText(CompareOp op) {
    switch (op) {
    case CompareOp::equal: return "==";
    case CompareOp::notEqual: return "!=";
    case CompareOp::less: return "<";
    case CompareOp::lessOrEqual: return "<=";
    case CompareOp::greater: return ">";
    case CompareOp::greaterOrEqual: return ">=";
    case CompareOp::in: return "IN";
    case CompareOp::beginsWith: return "BEGINSWITH";
    case CompareOp::contains: return "CONTAINS";
    }
    return "?";
}

// The cases follow the order of the alternatives in Value: null, integer, double, text, then the
// rest. If that order changes, std::get throws here and in jsonOf. Text goes through JSON to get
// its quotes and escapes.
std::string valueText(const Value& v) {
    switch (v.index()) {
    case 0: return "nil";
    case 1: return std::to_string(std::get<std::int64_t>(v));
    case 2: return fmt::format("{}", std::get<double>(v));
    case 3: return nlohmann::json(std::get<std::string>(v)).dump();
    default: return "<data>";
    }
}

nlohmann::json jsonOf(const Value& v) {
    switch (v.index()) {
    case 1: return std::get<std::int64_t>(v);
    case 2: return std::get<double>(v);
    case 3: return std::get<std::string>(v);
    default: return nullptr;
    }
}

// Only text is folded; numbers, null and data pass unchanged, just as foldFunction passes them in
// SQL.
Value folded(const Value& v, int fold) {
    if (fold == 0) return v;
    if (const auto* s = std::get_if<std::string>(&v)) return foldText(*s, fold);
    return v;
}

// An unknown key ends in invalid_argument. The reference points into entity, so it lives no longer
// than the entity's attributes do.
const AttributeDescription& requireAttribute(const EntityDescription& entity, const std::string& key) {
    const int index = entity.attributeIndex(key);
    if (index < 0) throw std::invalid_argument(fmt::format("{} has no attribute {}", entity.name, key));
    return entity.attributes[static_cast<std::size_t>(index)];
}

const RelationshipDescription& requireRelationship(const EntityDescription& entity, const std::string& name) {
    const RelationshipDescription* r = entity.relationship(name);
    if (r == nullptr) throw std::invalid_argument(fmt::format("{} has no relationship {}", entity.name, name));
    return *r;
}

// A comparison on alias.key that is never NULL, so NOT and OR behave as in memory.
std::string leafSql(const Node& n, const EntityDescription& entity, std::string_view alias,
                    std::vector<Value>& parameters) {
    // Called for its exception alone: a key that the entity lacks must not reach the SQL text.
    requireAttribute(entity, n.key);
    const std::string column = fmt::format("{}.{}", alias, ident(n.key));
    const int fold = n.options.fold();
    // Both sides are folded with the same mask, or a folded column would be compared with an
    // unfolded operand. The null tests below use the plain column, since folding leaves NULL as it
    // is.
    const std::string lhs = fold ? fmt::format("vardel_fold({}, {})", column, fold) : column;
    const std::string rhs = fold ? fmt::format("vardel_fold(?, {})", fold) : std::string("?");
    switch (n.op) {
    case CompareOp::equal:
        // A null operand needs a form without a question mark, so nothing may be pushed for it.
        // For other operands IS replaces =, because NULL = 5 yields NULL while NULL IS 5 yields 0,
        // which a surrounding NOT turns into 1.
        if (isNull(n.value)) return column + " IS NULL";
        parameters.push_back(n.value);
        return fmt::format("{} IS {}", lhs, rhs);
    case CompareOp::notEqual:
        if (isNull(n.value)) return column + " IS NOT NULL";
        parameters.push_back(n.value);
        return fmt::format("{} IS NOT {}", lhs, rhs);
    case CompareOp::less:
    case CompareOp::lessOrEqual:
    case CompareOp::greater:
    case CompareOp::greaterOrEqual:
        // Nothing is less or greater than null, so the test is plainly false and binds no
        // parameter.
        if (isNull(n.value)) return "0";
        parameters.push_back(n.value);
        // The IS NOT NULL guard turns an unknown result into a false one. For a NULL column and
        // the operand 5, NULL < 5 is NULL, but 0 AND NULL is 0.
        return fmt::format("({} IS NOT NULL AND {} {} {})", column, lhs,
                           n.op == CompareOp::less ? "<" : n.op == CompareOp::lessOrEqual ? "<=" :
                           n.op == CompareOp::greater ? ">" : ">=", rhs);
    case CompareOp::in: {
        // The whole list travels as one JSON parameter, so its length affects neither the SQL text
        // nor the number of parameters. An empty list becomes [] and matches nothing.
        nlohmann::json array = nlohmann::json::array();
        bool hasNull = false;
        // Nulls stay out of the array, because 3 IN (1, NULL) yields NULL and not 0. Infinities
        // and NaN are dropped as well: JSON cannot express them, and they would be written as
        // null.
        for (const auto& v : n.values) {
            if (isNull(v)) hasNull = true;
            else if (!std::holds_alternative<double>(v) || std::isfinite(std::get<double>(v))) array.push_back(jsonOf(v));
        }
        parameters.emplace_back(array.dump());
        const std::string element = fold ? fmt::format("vardel_fold(value, {})", fold) : std::string("value");
        std::string sql = fmt::format("({} IS NOT NULL AND {} IN (SELECT {} FROM json_each(?)))", column, lhs, element);
        // A null in the list means that a missing value matches too. The list {1, null} binds [1]
        // and matches rows that hold 1 or NULL.
        if (hasNull) sql = fmt::format("({} OR {} IS NULL)", sql, column);
        return sql;
    }
    case CompareOp::beginsWith:
        parameters.push_back(n.value);
        // Column and operand go in unfolded, since the function does the folding by the mask in
        // its third argument. It answers 0 for NULL, so no guard is needed.
        return fmt::format("vardel_begins({}, ?, {})", column, fold);
    case CompareOp::contains:
        parameters.push_back(n.value);
        return fmt::format("vardel_contains({}, ?, {})", column, fold);
    }
    return "0";
}

// Gives in memory the answer that leafSql gives in the store. The null cases are settled before
// valuesEqual or compareValues is reached, so that the way those treat null does not decide the
// result.
bool leafEvaluate(const Node& n, const Value& actual) {
    const int fold = n.options.fold();
    switch (n.op) {
    case CompareOp::equal:
        if (isNull(n.value)) return isNull(actual);
        return valuesEqual(folded(actual, fold), folded(n.value, fold));
    case CompareOp::notEqual:
        if (isNull(n.value)) return !isNull(actual);
        return !valuesEqual(folded(actual, fold), folded(n.value, fold));
    case CompareOp::less:
    case CompareOp::lessOrEqual:
    case CompareOp::greater:
    case CompareOp::greaterOrEqual: {
        if (isNull(n.value) || isNull(actual)) return false;
        const int c = compareValues(folded(actual, fold), folded(n.value, fold));
        if (n.op == CompareOp::less) return c < 0;
        if (n.op == CompareOp::lessOrEqual) return c <= 0;
        if (n.op == CompareOp::greater) return c > 0;
        return c >= 0;
    }
    case CompareOp::in: {
        // A missing value matches only if the list itself holds a null, which is the OR ... IS
        // NULL branch of leafSql.
        if (isNull(actual)) return std::any_of(n.values.begin(), n.values.end(), [](const Value& v) { return isNull(v); });
        const Value a = folded(actual, fold);
        return std::any_of(n.values.begin(), n.values.end(), [&](const Value& v) {
            if (isNull(v)) return false;
            // Skipped here because leafSql leaves such numbers out of its array.
            if (std::holds_alternative<double>(v) && !std::isfinite(std::get<double>(v))) return false;
            return valuesEqual(a, folded(v, fold));
        });
    }
    case CompareOp::beginsWith:
    case CompareOp::contains: {
        const auto* h = std::get_if<std::string>(&actual);
        const auto* needle = std::get_if<std::string>(&n.value);
        // Anything but text on either side fails the test, as the type checks in the SQL functions
        // do.
        if (!h || !needle) return false;
        return n.op == CompareOp::contains ? textContains(*h, *needle, fold) : textBeginsWith(*h, *needle, fold);
    }
    }
    return false;
}

std::string render(const Predicate& p, const EntityDescription& entity, std::vector<Value>& parameters);

}  // namespace

Predicate Predicate::compare(std::string key, CompareOp op, Value value, CompareOptions options) {
    // The IN branches read values and not value, so a single operand is wrapped in a list of one.
    // A null operand thus becomes {null} and matches missing values.
    if (op == CompareOp::in) {
        std::vector<Value> values;
        values.push_back(std::move(value));
        return in(std::move(key), std::move(values), options);
    }
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::compare;
    n->key = std::move(key);
    n->op = op;
    n->value = std::move(value);
    n->options = options;
    return Predicate(std::move(n));
}

Predicate Predicate::in(std::string key, std::vector<Value> values, CompareOptions options) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::compare;
    n->key = std::move(key);
    n->op = CompareOp::in;
    n->values = std::move(values);
    n->options = options;
    return Predicate(std::move(n));
}

Predicate Predicate::isNull(std::string key) { return compare(std::move(key), CompareOp::equal, std::monostate{}); }

Predicate Predicate::any(std::string relationship, std::string key, CompareOp op, Value value, CompareOptions options) {
    // IN with a null operand becomes an empty list here and matches no related object, whereas
    // compare would make it the list {null}.
    Predicate leaf = op == CompareOp::in && std::holds_alternative<std::monostate>(value)
                         ? in(key, {}, options)
                         : compare(key, op, std::move(value), options);
    // The leaf is built by compare or in, then its node is copied and given the kind any, so the
    // rules for op and operand stay in one place.
    auto n = std::make_shared<Node>(*leaf.node_);
    n->kind = Node::Kind::any;
    n->relationship = std::move(relationship);
    return Predicate(std::move(n));
}

// The operator is not checked here. in, beginsWith and contains are refused with invalid_argument
// once toSql or evaluate runs.
Predicate Predicate::count(std::string relationship, CompareOp op, std::int64_t count) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::count;
    n->relationship = std::move(relationship);
    n->op = op;
    n->value = count;
    return Predicate(std::move(n));
}

Predicate Predicate::idIn(std::vector<QUuid> ids) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::idIn;
    n->ids = std::move(ids);
    return Predicate(std::move(n));
}

Predicate Predicate::anyRelatedId(std::string relationship, const QUuid& id) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::anyRelatedId;
    n->relationship = std::move(relationship);
    n->ids = {id};
    return Predicate(std::move(n));
}

// Without parts the result is true, and for orOf it is false; toSql and evaluate both keep to
// this.
Predicate Predicate::andOf(std::vector<Predicate> parts) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::conjunction;
    n->children = std::move(parts);
    return Predicate(std::move(n));
}

Predicate Predicate::orOf(std::vector<Predicate> parts) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::disjunction;
    n->children = std::move(parts);
    return Predicate(std::move(n));
}

Predicate Predicate::notOf(Predicate part) {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::negation;
    n->children = {std::move(part)};
    return Predicate(std::move(n));
}

Predicate Predicate::truePredicate() {
    auto n = std::make_shared<Node>();
    n->constant = true;
    return Predicate(std::move(n));
}

Predicate Predicate::falsePredicate() {
    auto n = std::make_shared<Node>();
    n->constant = false;
    return Predicate(std::move(n));
}

namespace {

// Appends the child's parameters right when its text is produced. Parts must therefore be rendered
// from left to right, in the order in which they are joined.
std::string render(const Predicate& p, const EntityDescription& entity, std::vector<Value>& parameters) {
    SqlFragment f = p.toSql(entity);
    parameters.insert(parameters.end(), f.parameters.begin(), f.parameters.end());
    return f.sql;
}

// Plain = and <> are enough for counts, since COUNT(*) is never NULL, unlike the columns in
// leafSql.
std::string sqlOp(CompareOp op) {
    switch (op) {
    case CompareOp::equal: return "=";
    case CompareOp::notEqual: return "<>";
    case CompareOp::less: return "<";
    case CompareOp::lessOrEqual: return "<=";
    case CompareOp::greater: return ">";
    case CompareOp::greaterOrEqual: return ">=";
    default: throw std::invalid_argument("a count compares with =, <>, <, <=, > or >=");
    }
}

}  // namespace

// The fragment expects the entity's table under the alias e; the subqueries use t for the target
// and j for the join table. For example, notOf(compare("n", less, 5)) gives NOT ((e."n" IS NOT
// NULL AND e."n" < ?)) with the parameter 5. An attribute or relationship that the entity lacks
// throws invalid_argument.
SqlFragment Predicate::toSql(const EntityDescription& entity) const {
    const Node& n = *node_;
    SqlFragment out;
    switch (n.kind) {
    case Node::Kind::constant: out.sql = n.constant ? "1" : "0"; break;
    case Node::Kind::compare: out.sql = leafSql(n, entity, "e", out.parameters); break;
    case Node::Kind::any: {
        const auto& r = requireRelationship(entity, n.relationship);
        const EntityDescription* target = entityNamed(r.target);
        std::string leaf = leafSql(n, *target, "t", out.parameters);
        // Without a join table, the target row itself holds the id of this row in targetColumn.
        // With one, the join row holds both ids and the target is joined only to test its
        // attribute.
        if (r.joinTable.empty())
            out.sql = fmt::format("EXISTS (SELECT 1 FROM {} t WHERE t.{} = e.id AND {})", target->table,
                                  ident(r.targetColumn), leaf);
        else
            out.sql = fmt::format("EXISTS (SELECT 1 FROM {0} j JOIN {1} t ON t.id = j.{2} WHERE j.{3} = e.id AND {4})",
                                  r.joinTable, target->table, ident(r.targetColumn), ident(r.ownColumn), leaf);
        break;
    }
    case Node::Kind::count: {
        const auto& r = requireRelationship(entity, n.relationship);
        const std::string op = sqlOp(n.op);
        out.parameters.push_back(n.value);
        if (r.joinTable.empty())
            out.sql = fmt::format("(SELECT COUNT(*) FROM {} t WHERE t.{} = e.id) {} ?", entityNamed(r.target)->table,
                                  ident(r.targetColumn), op);
        else
            out.sql = fmt::format("(SELECT COUNT(*) FROM {} j WHERE j.{} = e.id) {} ?", r.joinTable,
                                  ident(r.ownColumn), op);
        break;
    }
    case Node::Kind::idIn: {
        nlohmann::json array = nlohmann::json::array();
        // JSON has no binary type, so ids are sent as text and vardel_uuid turns them back into
        // the 16 bytes that e.id is compared with.
        for (const auto& id : n.ids) array.push_back(id.toString(QUuid::WithoutBraces).toStdString());
        out.parameters.emplace_back(array.dump());
        out.sql = "e.id IN (SELECT vardel_uuid(value) FROM json_each(?))";
        break;
    }
    case Node::Kind::anyRelatedId: {
        const auto& r = requireRelationship(entity, n.relationship);
        // A single id is bound directly as bytes. With a join table the ids in its rows are
        // enough, so the target table is not read.
        out.parameters.emplace_back(uuidBlob(n.ids.front()));
        if (r.joinTable.empty())
            out.sql = fmt::format("EXISTS (SELECT 1 FROM {} t WHERE t.{} = e.id AND t.id = ?)",
                                  entityNamed(r.target)->table, ident(r.targetColumn));
        else
            out.sql = fmt::format("EXISTS (SELECT 1 FROM {} j WHERE j.{} = e.id AND j.{} = ?)", r.joinTable,
                                  ident(r.ownColumn), ident(r.targetColumn));
        break;
    }
    case Node::Kind::conjunction:
    case Node::Kind::disjunction: {
        // Handled apart because "()" is not a valid SQL expression.
        if (n.children.empty()) {
            out.sql = n.kind == Node::Kind::conjunction ? "1" : "0";
            break;
        }
        const char* joiner = n.kind == Node::Kind::conjunction ? " AND " : " OR ";
        // The parentheses keep an OR together when it stands inside an AND, which binds more
        // tightly.
        std::string sql = "(";
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            if (i) sql += joiner;
            sql += render(n.children[i], entity, out.parameters);
        }
        out.sql = sql + ")";
        break;
    }
    // NOT of NULL is NULL and would drop the row, which is why the leaves are written to yield 0
    // or 1.
    case Node::Kind::negation: out.sql = "NOT (" + render(n.children.front(), entity, out.parameters) + ")"; break;
    }
    return out;
}

bool Predicate::evaluate(ManagedObject& object) const {
    const Node& n = *node_;
    switch (n.kind) {
    case Node::Kind::constant: return n.constant;
    case Node::Kind::compare: return leafEvaluate(n, object.value(n.key));
    case Node::Kind::any: {
        const auto& r = requireRelationship(object.entity(), n.relationship);
        // Checked before the loop so that a wrong key throws even when the object has no related
        // objects, as it does in toSql.
        requireAttribute(*entityNamed(r.target), n.key);
        for (const auto& related : object.related(n.relationship))
            if (leafEvaluate(n, related->value(n.key))) return true;
        return false;
    }
    case Node::Kind::count: {
        const auto c = static_cast<std::int64_t>(object.relatedCount(n.relationship));
        // std::get throws unless value holds an int64; count stores exactly that.
        const auto x = std::get<std::int64_t>(n.value);
        switch (n.op) {
        case CompareOp::equal: return c == x;
        case CompareOp::notEqual: return c != x;
        case CompareOp::less: return c < x;
        case CompareOp::lessOrEqual: return c <= x;
        case CompareOp::greater: return c > x;
        case CompareOp::greaterOrEqual: return c >= x;
        default: throw std::invalid_argument("a count compares with =, <>, <, <=, > or >=");
        }
    }
    case Node::Kind::idIn: return std::find(n.ids.begin(), n.ids.end(), object.id()) != n.ids.end();
    case Node::Kind::anyRelatedId: {
        for (const auto& related : object.related(n.relationship))
            if (related->id() == n.ids.front()) return true;
        return false;
    }
    case Node::Kind::conjunction:
        // Stops at the first part that is false, and the disjunction at the first that is true;
        // later parts are then not evaluated.
        return std::all_of(n.children.begin(), n.children.end(), [&](const Predicate& p) { return p.evaluate(object); });
    case Node::Kind::disjunction:
        return std::any_of(n.children.begin(), n.children.end(), [&](const Predicate& p) { return p.evaluate(object); });
    case Node::Kind::negation: return !n.children.front().evaluate(object);
    }
    return false;
}

// The names are those on the entity itself: a test on a related object adds the relationship but
// not the attribute read on the target. Constants add nothing, and the set merges names used
// twice.
void Predicate::collectKeys(std::set<std::string>& keys) const {
    const Node& n = *node_;
    switch (n.kind) {
    case Node::Kind::compare: keys.insert(n.key); break;
    case Node::Kind::any:
    case Node::Kind::count:
    case Node::Kind::anyRelatedId: keys.insert(n.relationship); break;
    case Node::Kind::idIn: keys.insert("id"); break;
    default: break;
    }
    for (const auto& c : n.children) c.collectKeys(keys);
}

std::set<std::string> Predicate::keys() const {
    std::set<std::string> out;
    collectKeys(out);
    return out;
}

// Text for people, not for parsing: binary values appear as <data> and idIn shows only how many
// ids it has. A contains test with both options reads like name CONTAINS[cd] "x", and a list like
// name IN {1, nil}.
std::string Predicate::description() const {
    const Node& n = *node_;
    const auto optionText = [&] {
        std::string s;
        if (n.options.caseInsensitive) s += "c";
        if (n.options.diacriticInsensitive) s += "d";
        return s.empty() ? s : "[" + s + "]";
    };
    const auto leaf = [&](const std::string& key) {
        if (n.op == CompareOp::in) {
            std::string list;
            for (const auto& v : n.values) list += (list.empty() ? "" : ", ") + valueText(v);
            return fmt::format("{} IN{} {{{}}}", key, optionText(), list);
        }
        return fmt::format("{} {}{} {}", key, opText(n.op), optionText(), valueText(n.value));
    };
    switch (n.kind) {
    case Node::Kind::constant: return n.constant ? "TRUEPREDICATE" : "FALSEPREDICATE";
    case Node::Kind::compare: return leaf(n.key);
    case Node::Kind::any: return "ANY " + leaf(n.relationship + "." + n.key);
    case Node::Kind::count: return fmt::format("{}.@count {} {}", n.relationship, opText(n.op), valueText(n.value));
    case Node::Kind::idIn: return fmt::format("SELF IN {{{} ids}}", n.ids.size());
    case Node::Kind::anyRelatedId: return fmt::format("ANY {} == {}", n.relationship, n.ids.front().toString().toStdString());
    case Node::Kind::conjunction:
    case Node::Kind::disjunction: {
        std::string s;
        for (const auto& c : n.children)
            s += (s.empty() ? "" : (n.kind == Node::Kind::conjunction ? " AND " : " OR ")) + c.description();
        return "(" + s + ")";
    }
    case Node::Kind::negation: return "NOT " + n.children.front().description();
    }
    return {};
}

// --- SQL functions

namespace {

std::string_view textArgument(sqlite3_value* v) {
    // The text must be fetched before the byte count, because fetching it may convert the value
    // and change its length. SQLite owns the memory, so the view must not outlive the function
    // call. A null pointer becomes an empty view.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

void foldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // NULL has to come back as NULL, and numbers as numbers, or the IS comparisons of leafSql
    // would change their meaning.
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const std::string out = foldText(textArgument(argv[0]), sqlite3_value_int(argv[1]));
    // SQLITE_TRANSIENT makes SQLite take its own copy, as out is destroyed on return.
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The needle is folded once per statement and kept as auxiliary data of the argument.
void containsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The answer is 0 and not NULL, so that NOT around the call gives 1 for a missing value.
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const int options = sqlite3_value_int(argv[2]);
    auto* needle = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 1));
    if (needle == nullptr) {
        // The kept needle is folded with the options of the call that stored it. This holds
        // because leafSql writes the options into the SQL as a fixed number; they must not vary
        // from row to row.
        auto* folded = new std::string(foldText(textArgument(argv[1]), options));
        sqlite3_set_auxdata(ctx, 1, folded, [](void* p) { delete static_cast<std::string*>(p); });
        // SQLite owns the string from the call above on and may already have deleted it, for
        // instance when memory is short. It is therefore read back and folded is not touched
        // again; if nothing was kept, the test runs on the unfolded needle.
        needle = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 1));
        if (needle == nullptr) {
            sqlite3_result_int(ctx, textContains(textArgument(argv[0]), textArgument(argv[1]), options) ? 1 : 0);
            return;
        }
    }
    sqlite3_result_int(ctx, foldedTextContains(textArgument(argv[0]), *needle, options) ? 1 : 0);
}

// The test is a template argument because SQLite takes a plain function pointer; each test gets a
// function of its own and needs no user data.
template <bool (*Test)(std::string_view, std::string_view, int)>
void textTestFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    sqlite3_result_int(ctx, Test(textArgument(argv[0]), textArgument(argv[1]), sqlite3_value_int(argv[2])) ? 1 : 0);
}

void uuidFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_null(ctx);
        return;
    }
    const std::string_view text = textArgument(argv[0]);
    const QUuid id = QUuid::fromString(QAnyStringView(QByteArrayView(text.data(), static_cast<qsizetype>(text.size()))));
    // Text that is not a UUID parses to a null id and yields NULL, which equals no row's id.
    if (id.isNull()) {
        sqlite3_result_null(ctx);
        return;
    }
    const QByteArray bytes = id.toRfc4122();
    sqlite3_result_blob(ctx, bytes.constData(), 16, SQLITE_TRANSIENT);
}

// SQLite passes lengths in bytes and no terminating zero, so both views need their explicit sizes.
// The order must be consistent, since sorting and any index with this collation rely on it.
int standardCollation(void*, int na, const void* a, int nb, const void* b) {
    return localizedStandardCompare(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(na)),
                                    std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(nb)));
}

}  // namespace

// SQLite keeps functions and collations per connection, so this is needed for each connection that
// runs the fragments.
void registerStoreFunctions(sqlite3* db) {
    // Deterministic promises the same result for the same arguments, which lets SQLite reuse
    // results and allows use in an index; the functions must therefore depend on nothing but their
    // arguments.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    sqlite3_create_function_v2(db, "vardel_fold", 2, flags, nullptr, foldFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "vardel_contains", 3, flags, nullptr, containsFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "vardel_begins", 3, flags, nullptr, textTestFunction<&textBeginsWith>, nullptr,
                               nullptr, nullptr);
    sqlite3_create_function_v2(db, "vardel_uuid", 1, flags, nullptr, uuidFunction, nullptr, nullptr, nullptr);
    sqlite3_create_collation_v2(db, "VARDEL_STANDARD", SQLITE_UTF8, nullptr, standardCollation, nullptr);
}

}  // namespace vardel
