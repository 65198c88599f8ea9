/*
 * Typed access to a project's stored values, on top of the generic record in ManagedObject. The
 * getters and setters pass an Attribute index to the base class helpers and keep no copy of their
 * own, so a read after a set goes through the same attribute. A new record gets its defaults in
 * awakeFromInsert, while one read from the store takes its values from the row.
 */
#pragma once

#include "Vardel/store/managed_object.h"

namespace vardel {

class MediaEntity;

class ProjectEntity : public ManagedObject {
public:
    static constexpr std::string_view entityName = "ProjectEntity";
    enum Attribute { aId, aName, aFolderPath, aFolderBookmark, aLastOpenedAt, aPinnedAt, aLastSelectedSubfolder,
                     aLastSelectedImageID };
    static const EntityDescription& description();
    ProjectEntity();
    // A record read from the store: row holds every attribute in entity order.
    explicit ProjectEntity(std::vector<Value> row);

    std::string name() const { return text(aName); }
    void setName(std::string_view v) { setText(aName, v); }
    std::optional<std::string> folderPath() const { return optionalText(aFolderPath); }
    void setFolderPath(const std::optional<std::string>& v) { setOptionalText(aFolderPath, v); }
    // An unset bookmark and an empty one both read as an empty string here.
    std::string folderBookmark() const { return bytes(aFolderBookmark).value_or(std::string()); }
    void setFolderBookmark(const std::string& v) { setBytes(aFolderBookmark, v); }
    std::optional<QDateTime> lastOpenedAt() const { return date(aLastOpenedAt); }
    void setLastOpenedAt(const std::optional<QDateTime>& v) { setDate(aLastOpenedAt, v); }
    std::optional<QDateTime> pinnedAt() const { return date(aPinnedAt); }
    void setPinnedAt(const std::optional<QDateTime>& v) { setDate(aPinnedAt, v); }
    std::optional<std::string> lastSelectedSubfolder() const { return optionalText(aLastSelectedSubfolder); }
    void setLastSelectedSubfolder(const std::optional<std::string>& v) { setOptionalText(aLastSelectedSubfolder, v); }
    std::optional<QUuid> lastSelectedImageID() const { return uuid(aLastSelectedImageID); }
    void setLastSelectedImageID(const std::optional<QUuid>& v) { setUuid(aLastSelectedImageID, v); }

    // Derived from the date alone: setPinnedAt(std::nullopt) unpins, and a date of whatever value
    // pins.
    bool isPinned() const { return pinnedAt().has_value(); }

protected:
    void awakeFromInsert() override;
};

}  // namespace vardel
