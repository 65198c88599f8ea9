#pragma once

// One record of the library held by an object context: its attribute values, what changed since
// the last save, and its to-many relationships. Entity classes add typed accessors.

#include "Vardel/store/engine/entity_description.h"
#include "Vardel/store/engine/store_value.h"

#include <QDateTime>
#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class ObjectContext;

// Which attributes of a record changed since the last save, one bit per attribute in entity order
// (an entity has at most maxAttributes).
class ChangedAttributes {
public:
    static constexpr std::size_t maxAttributes = 64;
    bool operator[](std::size_t index) const { return ((bits_ >> index) & 1u) != 0; }
    void set(std::size_t index) { bits_ |= std::uint64_t{1} << index; }
    void clear() { bits_ = 0; }
    bool any() const { return bits_ != 0; }

private:
    std::uint64_t bits_ = 0;
};

class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    explicit ManagedObject(const EntityDescription& entity);
    virtual ~ManagedObject();
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    const EntityDescription& entity() const { return *entity_; }
    // The owning context; null once the object was deleted and saved, or its context is gone.
    ObjectContext* managedObjectContext() const { return context_; }

    QUuid id() const;
    void setId(const QUuid& id);

    const Value& value(int index) const { return values_[static_cast<std::size_t>(index)]; }
    const Value& value(std::string_view key) const;
    void setValue(int index, Value value);
    void setValue(std::string_view key, Value value);

    // Writes the attribute at the next save even when it holds the value this context read:
    // another context may have stored a different one since.
    void rewriteOnSave(std::string_view key);

    bool isInserted() const { return inserted_; }
    bool isDeleted() const { return deleted_; }
    bool hasChanges() const;
    // Attribute and relationship names changed since the last save.
    std::vector<std::string> changedKeys() const;

    // The related records of a to-many relationship, in the order they were added.
    std::vector<std::shared_ptr<ManagedObject>> related(std::string_view relationship);
    std::size_t relatedCount(std::string_view relationship);
    void addRelated(std::string_view relationship, const std::shared_ptr<ManagedObject>& object);
    void removeRelated(std::string_view relationship, const std::shared_ptr<ManagedObject>& object);

    // The record of a toOne attribute; null when absent.
    std::shared_ptr<ManagedObject> relatedObject(std::string_view attribute);
    void setRelatedObject(std::string_view attribute, const std::shared_ptr<ManagedObject>& object);

protected:
    // A record read from the store: row holds every attribute in entity order.
    ManagedObject(const EntityDescription& entity, std::vector<Value> row);

    // Called once when the record is inserted into a context, after its id is set: sets the
    // entity's other insert defaults.
    virtual void awakeFromInsert();

    // Typed access for the entity classes.
    std::string text(int index) const;
    std::optional<std::string> optionalText(int index) const;
    void setText(int index, std::string_view text);
    void setOptionalText(int index, const std::optional<std::string>& text);
    std::int64_t integer(int index) const;
    void setInteger(int index, std::int64_t value);
    double real(int index) const;
    std::optional<double> optionalReal(int index) const;
    void setReal(int index, double value);
    void setOptionalReal(int index, std::optional<double> value);
    std::optional<QDateTime> date(int index) const;
    void setDate(int index, const std::optional<QDateTime>& date);
    std::optional<QUuid> uuid(int index) const;
    void setUuid(int index, const std::optional<QUuid>& uuid);
    std::optional<std::string> bytes(int index) const;
    void setBytes(int index, const std::optional<std::string>& bytes);
    std::vector<std::string> textList(int index) const;
    void setTextList(int index, const std::vector<std::string>& list);

private:
    friend class ObjectContext;

    const EntityDescription* entity_;
    ObjectContext* context_ = nullptr;
    std::vector<Value> values_;
    // Empty while equal to values_ (see committedValue).
    std::vector<Value> committed_;
    ChangedAttributes changed_;
    std::set<std::string> changedRelationships_;
    bool inserted_ = false;
    bool deleted_ = false;
    bool pending_ = false;
    // Attributes whose stored values must still be the committed ones for the next save to
    // write this record (ObjectContext::saveOnlyIfUnchanged).
    std::vector<int> saveConditions_;
    // Loaded to-many relationships (through join tables): related ids in order.
    std::vector<std::pair<std::string, std::vector<QUuid>>> loadedSets_;

    std::vector<QUuid>* loadedSet(std::string_view relationship);

    // The value last read from or saved to the store. Until a value is changed the record keeps
    // one copy of its row: committed_ stays empty while it would equal values_.
    const Value& committedValue(std::size_t index) const {
        return committed_.empty() ? values_[index] : committed_[index];
    }
    // Takes a value read from the store; an unchanged attribute shows it at once.
    void takeStoredValue(std::size_t index, Value value);
    // Back to the stored values (a rollback, a dropped conditional save).
    void restoreCommitted();
};

Blob uuidBlob(const QUuid& id);
std::optional<QUuid> uuidFromValue(const Value& value);
Value dateValue(const QDateTime& date);
std::optional<QDateTime> dateFromValue(const Value& value);

}  // namespace vardel
