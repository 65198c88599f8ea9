/*
 * Keeps one record's values, notes what was changed and passes changes on to the context the
 * record belongs to. The typed accessors reach values_ by position; their setters end in setValue,
 * which copies the values into committed_ before the first change of a stored record and marks the
 * attribute in changed_. To-many relationships are held apart, as sets of ids loaded on first use,
 * and many-to-many ones are changed on both sides at once. Without a context, values can still be
 * read and set, but no related records are found.
 */
#include "Vardel/store/engine/managed_object.h"

#include "Vardel/store/engine/object_context.h"

#include <nlohmann/json.hpp>

#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vardel {

// The shift takes the highest byte first whatever the byte order of the machine: 0x1234 with size
// 2 gives 0x12, then 0x34. data4 is a byte array already in order and is copied as it is.
Blob uuidBlob(const QUuid& id) {
    // The 16 bytes of RFC 4122 (the fields big-endian), written in place.
    std::string bytes(16, '\0');
    const auto put = [&](std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFF);
    };
    put(0, id.data1, 4);
    put(4, id.data2, 2);
    put(6, id.data3, 2);
    for (std::size_t i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(id.data4[i]);
    return Blob{std::move(bytes)};
}

// Reads both forms an id can have, a 16-byte blob or text. A blob of another length and text that
// is no UUID give nullopt.
std::optional<QUuid> uuidFromValue(const Value& value) {
    if (const auto* b = std::get_if<Blob>(&value); b && b->bytes.size() == 16)
        return QUuid::fromRfc4122(QByteArrayView(b->bytes.data(), 16));
    if (const auto* s = std::get_if<std::string>(&value)) {
        const QUuid u = QUuid::fromString(QString::fromStdString(*s));
        if (!u.isNull()) return u;
    }
    return std::nullopt;
}

Value dateValue(const QDateTime& date) { return static_cast<double>(date.toMSecsSinceEpoch()) / 1000.0; }

// The inverse of dateValue; whole seconds held as an integer are taken too. Rounding matters, as
// 1.005 * 1000.0 is slightly below 1005 in a double and a plain cast would lose the millisecond.
// NaN and infinity give nullopt.
std::optional<QDateTime> dateFromValue(const Value& value) {
    double seconds = 0;
    if (const auto* d = std::get_if<double>(&value)) seconds = *d;
    else if (const auto* i = std::get_if<std::int64_t>(&value)) seconds = static_cast<double>(*i);
    else return std::nullopt;
    if (!std::isfinite(seconds)) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)), Qt::UTC);
}

namespace {

// An optional attribute starts as null whatever its type. Among the required ones, numbers, text,
// bytes and lists get a value that meets NOT NULL and reads as zero or empty; the integer types
// and booleans share std::int64_t.
Value defaultValue(const AttributeDescription& a) {
    if (a.optional) return std::monostate{};
    switch (a.type) {
    case AttributeType::text: return std::string();
    case AttributeType::int16:
    case AttributeType::int32:
    case AttributeType::int64:
    case AttributeType::boolean: return std::int64_t{0};
    case AttributeType::real: return 0.0;
    case AttributeType::bytes: return Blob{};
    case AttributeType::textList: return std::string("[]");
    default: return std::monostate{};  // uuid and dates are set by their owners
    }
}

const Value& nullValue() {
    static const Value v;
    return v;
}

}  // namespace

// The limit is that of changed_, which is indexed by attribute position.
ManagedObject::ManagedObject(const EntityDescription& entity) : entity_(&entity) {
    if (entity.attributes.size() > ChangedAttributes::maxAttributes)
        throw std::logic_error("too many attributes in " + std::string(entity.name));
    values_.reserve(entity.attributes.size());
    for (const auto& a : entity.attributes) values_.push_back(defaultValue(a));
}

// Takes the row without converting it, so its values must stand in the order of the attributes.
// The check of the count matters because the accessors index values_ without one of their own.
ManagedObject::ManagedObject(const EntityDescription& entity, std::vector<Value> row)
    : entity_(&entity), values_(std::move(row)) {
    if (values_.size() != entity.attributes.size() || values_.size() > ChangedAttributes::maxAttributes)
        throw std::logic_error("a row that does not fit " + std::string(entity.name));
}

ManagedObject::~ManagedObject() {
    if (context_ != nullptr) context_->noteReleased(id());
}

// Relies on "id" being the first attribute, as it is in each entity's description; without a
// readable id the answer is a null QUuid.
QUuid ManagedObject::id() const { return uuidFromValue(values_[0]).value_or(QUuid()); }

void ManagedObject::setId(const QUuid& id) {
    const QUuid old = this->id();
    setValue(0, uuidBlob(id));
    if (context_ && old != id) context_->noteIdChange(*this, old);
}

// An unknown key reads as null here, whereas setValue throws for it.
const Value& ManagedObject::value(std::string_view key) const {
    const int index = entity_->attributeIndex(key);
    if (index < 0) return nullValue();
    return values_[static_cast<std::size_t>(index)];
}

// An equal value of the same alternative is no change; 1 and 1.0 differ, being an integer and a
// double. The snapshot must come before the slot is overwritten: if a stored rating goes from 0 to
// 3 to 5, committed_ holds 0 throughout, as only the first change copies the values.
void ManagedObject::setValue(int index, Value value) {
    auto& slot = values_[static_cast<std::size_t>(index)];
    if (slot.index() == value.index() && valuesEqual(slot, value)) return;
    // An inserted record has no stored values to keep: its committed_ stays empty until it is saved.
    if (committed_.empty() && !inserted_) committed_ = values_;
    slot = std::move(value);
    changed_.set(static_cast<std::size_t>(index));
    if (context_) context_->noteChanged(*this);
}

// Takes in a value that the store now holds, without losing an unsaved edit. Suppose steps was 20,
// an edit made it 30 and the store now has 25: values_ keeps 30 and committed_ gets 25, so
// restoreCommitted brings back 25. An unedited attribute takes the new value in values_ as well.
void ManagedObject::takeStoredValue(std::size_t index, Value value) {
    if (committed_.empty()) {
        if (!changed_[index]) {
            values_[index] = std::move(value);
            return;
        }
        // Marked for rewriting with the value it had: the stored one now differs from it.
        committed_ = values_;
    }
    if (!changed_[index]) values_[index] = value;
    committed_[index] = std::move(value);
}

// An empty committed_ means that there is no snapshot, and clear() makes sure of that state after
// the move. The marks in changed_ are left as they are.
void ManagedObject::restoreCommitted() {
    if (committed_.empty()) return;
    values_ = std::move(committed_);
    committed_.clear();
}

void ManagedObject::setValue(std::string_view key, Value value) {
    const int index = entity_->attributeIndex(key);
    if (index < 0) throw std::invalid_argument("unknown attribute " + std::string(key));
    setValue(index, std::move(value));
}

// Marks the attribute without touching its value; setValue would skip an equal one. No snapshot is
// taken, so committed_ can be empty while changed_ has marks, a case that takeStoredValue handles.
void ManagedObject::rewriteOnSave(std::string_view key) {
    const int index = entity_->attributeIndex(key);
    if (index < 0) throw std::invalid_argument("unknown attribute " + std::string(key));
    changed_.set(static_cast<std::size_t>(index));
    if (context_) context_->noteChanged(*this);
}

bool ManagedObject::hasChanges() const {
    if (inserted_ || deleted_ || !changedRelationships_.empty()) return true;
    return changed_.any();
}

std::vector<std::string> ManagedObject::changedKeys() const {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (changed_[i]) keys.emplace_back(entity_->attributes[i].name);
    for (const auto& r : changedRelationships_) keys.push_back(r);
    return keys;
}

void ManagedObject::awakeFromInsert() {}

// Loads the ids once and answers from memory afterwards, so addRelated and removeRelated can edit
// the set in place. An unknown name throws before anything is kept.
std::vector<QUuid>* ManagedObject::loadedSet(std::string_view relationship) {
    for (auto& [name, ids] : loadedSets_)
        if (name == relationship) return &ids;
    const RelationshipDescription* r = entity_->relationship(relationship);
    if (r == nullptr) throw std::invalid_argument("unknown relationship " + std::string(relationship));
    std::vector<QUuid> ids;
    if (context_) ids = context_->loadRelatedIds(*this, *r);
    loadedSets_.emplace_back(std::string(relationship), std::move(ids));
    return &loadedSets_.back().second;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::related(std::string_view relationship) {
    const RelationshipDescription* r = entity_->relationship(relationship);
    if (r == nullptr) throw std::invalid_argument("unknown relationship " + std::string(relationship));
    std::vector<std::shared_ptr<ManagedObject>> out;
    if (!context_) return out;
    // An inserted record relates to nothing in the store: without changes of its own the set is
    // empty, and it is not loaded for that.
    if (inserted_ && std::none_of(loadedSets_.begin(), loadedSets_.end(),
                                  [&](const auto& set) { return set.first == relationship; }))
        return out;
    for (const QUuid& id : *loadedSet(relationship))
        if (auto o = context_->objectWithId(r->target, id)) out.push_back(std::move(o));
    return out;
}

// Counts ids, while related() leaves out those for which the context returns no object, so the two
// can differ.
std::size_t ManagedObject::relatedCount(std::string_view relationship) { return loadedSet(relationship)->size(); }

// Only relationships with a join table are accepted; the media of a project are changed through
// their own "project" attribute. An object already in the set is left alone and no change is
// noted. Otherwise both ends are edited and marked, and the context is told of the join row once,
// from this side.
void ManagedObject::addRelated(std::string_view relationship, const std::shared_ptr<ManagedObject>& object) {
    const RelationshipDescription* r = entity_->relationship(relationship);
    if (r == nullptr || r->joinTable.empty() || !object)
        throw std::invalid_argument("not a many-to-many relationship: " + std::string(relationship));
    auto* set = loadedSet(relationship);
    const QUuid target = object->id();
    if (std::find(set->begin(), set->end(), target) != set->end()) return;
    auto* inverse = object->loadedSet(r->inverse);  // load before recording the change
    set->push_back(target);
    if (std::find(inverse->begin(), inverse->end(), id()) == inverse->end()) inverse->push_back(id());
    changedRelationships_.insert(std::string(relationship));
    object->changedRelationships_.insert(std::string(r->inverse));
    if (context_) {
        context_->noteRelationshipChange(*r, id(), target, true);
        context_->noteChanged(*this);
        context_->noteChanged(*object);
    }
}

void ManagedObject::removeRelated(std::string_view relationship, const std::shared_ptr<ManagedObject>& object) {
    const RelationshipDescription* r = entity_->relationship(relationship);
    if (r == nullptr || r->joinTable.empty() || !object)
        throw std::invalid_argument("not a many-to-many relationship: " + std::string(relationship));
    auto* set = loadedSet(relationship);
    const QUuid target = object->id();
    const auto it = std::find(set->begin(), set->end(), target);
    if (it == set->end()) return;
    set->erase(it);
    // The inverse set is loaded before the context hears of the removal, so it can still hold this
    // id, and the erase has to take it out.
    auto* inverse = object->loadedSet(r->inverse);
    inverse->erase(std::remove(inverse->begin(), inverse->end(), id()), inverse->end());
    changedRelationships_.insert(std::string(relationship));
    object->changedRelationships_.insert(std::string(r->inverse));
    if (context_) {
        context_->noteRelationshipChange(*r, id(), target, false);
        context_->noteChanged(*this);
        context_->noteChanged(*object);
    }
}

// Gives null for an empty attribute, for a record without a context and when the context returns
// no record; a name that is no to-one attribute throws.
std::shared_ptr<ManagedObject> ManagedObject::relatedObject(std::string_view attribute) {
    const int index = entity_->attributeIndex(attribute);
    if (index < 0 || entity_->attributes[static_cast<std::size_t>(index)].type != AttributeType::toOne)
        throw std::invalid_argument("not a to-one relationship: " + std::string(attribute));
    const auto id = uuidFromValue(values_[static_cast<std::size_t>(index)]);
    if (!id || !context_) return nullptr;
    return context_->objectWithId(entity_->attributes[static_cast<std::size_t>(index)].target, *id);
}

void ManagedObject::setRelatedObject(std::string_view attribute, const std::shared_ptr<ManagedObject>& object) {
    const int index = entity_->attributeIndex(attribute);
    if (index < 0 || entity_->attributes[static_cast<std::size_t>(index)].type != AttributeType::toOne)
        throw std::invalid_argument("not a to-one relationship: " + std::string(attribute));
    if (!object) {
        setValue(index, std::monostate{});
        return;
    }
    // The related record's id as it is stored, taken as it is when it has the stored form already.
    const Value& id = object->values_[0];
    // An id held as text is turned into the 16-byte blob, the form that setId writes, so that
    // references are written in one form.
    if (const auto* b = std::get_if<Blob>(&id); b && b->bytes.size() == 16) setValue(index, id);
    else setValue(index, uuidBlob(object->id()));
}

// --- typed access

std::string ManagedObject::text(int index) const { return optionalText(index).value_or(std::string()); }

// SQLite may hand back another type than the column declares: an integer 42 reads as "42", a blob
// as its bytes. Null and doubles give nullopt.
std::optional<std::string> ManagedObject::optionalText(int index) const {
    const Value& v = values_[static_cast<std::size_t>(index)];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
    return std::nullopt;
}

void ManagedObject::setText(int index, std::string_view text) { setValue(index, std::string(text)); }

void ManagedObject::setOptionalText(int index, const std::optional<std::string>& text) {
    setValue(index, text ? Value(*text) : Value(std::monostate{}));
}

// For example, 40000 in an int16 attribute reads as 32767, 3.9 as 3 and null as 0.
std::int64_t ManagedObject::integer(int index) const {
    const Value& v = values_[static_cast<std::size_t>(index)];
    std::int64_t n = 0;
    if (const auto* i = std::get_if<std::int64_t>(&v)) n = *i;
    else if (const auto* d = std::get_if<double>(&v); d && std::isfinite(*d)) n = static_cast<std::int64_t>(*d);
    // A value written outside the attribute's width by another program is clamped, never wrapped.
    switch (entity_->attributes[static_cast<std::size_t>(index)].type) {
    case AttributeType::int16:
        return std::clamp<std::int64_t>(n, std::numeric_limits<std::int16_t>::min(),
                                        std::numeric_limits<std::int16_t>::max());
    case AttributeType::int32:
        return std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                        std::numeric_limits<std::int32_t>::max());
    case AttributeType::boolean: return n != 0 ? 1 : 0;
    default: return n;
    }
}

void ManagedObject::setInteger(int index, std::int64_t value) { setValue(index, value); }

double ManagedObject::real(int index) const { return optionalReal(index).value_or(0.0); }

std::optional<double> ManagedObject::optionalReal(int index) const {
    const Value& v = values_[static_cast<std::size_t>(index)];
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    // SQLite stores a bound NaN as NULL, so a NaN has to come back as text.
    if (const auto* s = std::get_if<std::string>(&v); s && *s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

void ManagedObject::setReal(int index, double value) { setValue(index, value); }

void ManagedObject::setOptionalReal(int index, std::optional<double> value) {
    setValue(index, value ? Value(*value) : Value(std::monostate{}));
}

std::optional<QDateTime> ManagedObject::date(int index) const {
    return dateFromValue(values_[static_cast<std::size_t>(index)]);
}

void ManagedObject::setDate(int index, const std::optional<QDateTime>& date) {
    setValue(index, date && date->isValid() ? dateValue(*date) : Value(std::monostate{}));
}

std::optional<QUuid> ManagedObject::uuid(int index) const {
    return uuidFromValue(values_[static_cast<std::size_t>(index)]);
}

void ManagedObject::setUuid(int index, const std::optional<QUuid>& uuid) {
    setValue(index, uuid ? Value(uuidBlob(*uuid)) : Value(std::monostate{}));
}

std::optional<std::string> ManagedObject::bytes(int index) const {
    const Value& v = values_[static_cast<std::size_t>(index)];
    if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}

void ManagedObject::setBytes(int index, const std::optional<std::string>& bytes) {
    setValue(index, bytes ? Value(Blob{*bytes}) : Value(std::monostate{}));
}

// Parsing runs without exceptions: broken JSON gives a discarded value, which is no array, and so
// an empty list. Items that are not strings are skipped: ["a", 3, "b"] reads as a and b.
std::vector<std::string> ManagedObject::textList(int index) const {
    const auto text = optionalText(index);
    std::vector<std::string> out;
    if (!text) return out;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_array()) return out;
    for (const auto& item : json)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// dump() throws on a string that is not valid UTF-8. An empty list becomes "[]", the default, so
// setting it on a new record notes no change.
void ManagedObject::setTextList(int index, const std::vector<std::string>& list) {
    setValue(index, nlohmann::json(list).dump());
}

}  // namespace vardel
