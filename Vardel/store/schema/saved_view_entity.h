#pragma once

// A saved view: a named browsing query of a project, encoded in queryData.
//
// Threads: held and changed in the main context on the GUI thread (the saved view service, the
// sidebar and its undo, the project window); a project's deletion in a background context removes
// its saved views with it. Like every record it is held and changed only on the thread of the
// object context that fetched or inserted it; other contexts' saves reach the main context's copy
// on the GUI thread (mergeChanges).

#include "Vardel/store/engine/managed_object.h"

namespace vardel {

class SavedViewEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "SavedViewEntity";
    enum Attribute { aId, aName, aCreatedAt, aQueryData, aProject };
    static const EntityDescription& description();
    SavedViewEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit SavedViewEntity(std::vector<Value> row);

    std::string name() const { return text(aName); }
    void setName(std::string_view v) { setText(aName, v); }
    std::optional<QDateTime> createdAt() const { return date(aCreatedAt); }
    void setCreatedAt(const std::optional<QDateTime>& v) { setDate(aCreatedAt, v); }
    // The JSON of the saved query; decoding it belongs to the saved-view code.
    std::optional<std::string> queryData() const { return bytes(aQueryData); }
    void setQueryData(const std::optional<std::string>& v) { setBytes(aQueryData, v); }

protected:
    void awakeFromInsert() override;
};

}  // namespace vardel
