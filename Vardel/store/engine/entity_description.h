#pragma once

// The library's model: the seven entities, their attributes and relationships, as the store and
// the object contexts see them. Column names are the attribute names.

#include "Vardel/store/engine/store_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class ManagedObject;

enum class AttributeType {
    uuid,      // 16-byte blob
    text,
    int16,
    int32,
    int64,
    real,
    boolean,
    date,      // real: seconds since 1970-01-01 UTC
    bytes,
    textList,  // JSON array of strings
    toOne,     // blob: the id of the related record (a foreign key)
};

struct AttributeDescription {
    std::string_view name;
    AttributeType type;
    bool optional = false;
    std::string_view target = {};  // for toOne: the related entity
};

// A to-many relationship, either through a join table or through the toOne attribute of the
// related entity (joinTable empty).
struct RelationshipDescription {
    std::string_view name;
    std::string_view target;
    std::string_view joinTable;     // empty for an inverse of a toOne attribute
    std::string_view ownColumn;     // join table column holding this record's id
    std::string_view targetColumn;  // join table column holding the related id; or the toOne attribute
    std::string_view inverse;
};

struct EntityDescription {
    std::string_view name;
    std::string_view table;
    std::vector<AttributeDescription> attributes;
    std::vector<RelationshipDescription> relationships;
    // A new record with the default values, or one holding the row read from the store (moved).
    std::shared_ptr<ManagedObject> (*make)(std::vector<Value>* row) = nullptr;

    int attributeIndex(std::string_view attribute) const;  // -1 when unknown
    const RelationshipDescription* relationship(std::string_view relationshipName) const;
};

// The entities of the library, by name ("ProjectEntity", "MediaEntity", ...); null when unknown.
const EntityDescription* entityNamed(std::string_view name);
// All seven, in the order in which inserts are written (parents first).
const std::vector<const EntityDescription*>& allEntities();

// The schema version this build writes, and the ordered SQL steps that bring a store of an older
// version up to it. Step i (0-based) moves a store from version i to version i + 1.
std::int64_t currentSchemaVersion();
const std::vector<std::string_view>& schemaMigrations();

}  // namespace vardel
