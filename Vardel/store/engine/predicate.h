#pragma once

// A small predicate tree over the attributes of one entity. It renders to SQL whose values are
// all bound parameters, evaluates on an in-memory record with the same rules, and lists the keys
// it reads. Text options fold case and diacritics with the same functions in both places;
// CONTAINS and BEGINSWITH never go through LIKE, so "%" and "_" are plain characters.

#include "Vardel/store/engine/store_value.h"

#include <QUuid>

#include <memory>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace vardel {

struct EntityDescription;
class ManagedObject;

enum class CompareOp { equal, notEqual, less, lessOrEqual, greater, greaterOrEqual, in, beginsWith, contains };

struct CompareOptions {
    bool caseInsensitive = false;       // [c]
    bool diacriticInsensitive = false;  // [d]
    int fold() const;
};

inline constexpr CompareOptions caseInsensitive{true, false};
inline constexpr CompareOptions caseDiacriticInsensitive{true, true};

struct SqlFragment {
    std::string sql;
    std::vector<Value> parameters;
};

class Predicate {
public:
    // key OP value. A null value with equal / notEqual tests for absence.
    static Predicate compare(std::string key, CompareOp op, Value value, CompareOptions options = {});
    // key IN values; the list is bound as one JSON array.
    static Predicate in(std::string key, std::vector<Value> values, CompareOptions options = {});
    static Predicate isNull(std::string key);
    // ANY relationship.key OP value (e.g. ANY tags.name ==[c] "cat").
    static Predicate any(std::string relationship, std::string key, CompareOp op, Value value,
                         CompareOptions options = {});
    // relationship.@count OP n.
    static Predicate count(std::string relationship, CompareOp op, std::int64_t n);
    // The record's id is one of the given ids (SELF IN ...).
    static Predicate idIn(std::vector<QUuid> ids);
    // ANY relationship == the record with that id.
    static Predicate anyRelatedId(std::string relationship, const QUuid& id);
    static Predicate andOf(std::vector<Predicate> parts);
    static Predicate orOf(std::vector<Predicate> parts);
    static Predicate notOf(Predicate part);
    static Predicate truePredicate();
    static Predicate falsePredicate();

    // SQL over the entity's table, whose alias is "e". Throws std::invalid_argument for a key that
    // the entity does not have.
    SqlFragment toSql(const EntityDescription& entity) const;
    bool evaluate(ManagedObject& object) const;
    void collectKeys(std::set<std::string>& keys) const;
    std::set<std::string> keys() const;
    std::string description() const;

    struct Node;

private:
    explicit Predicate(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

// Registers the functions the rendered SQL calls (vardel_fold, vardel_contains, vardel_begins,
// vardel_uuid) and the "VARDEL_STANDARD" collation on a connection.
void registerStoreFunctions(sqlite3* db);

}  // namespace vardel
