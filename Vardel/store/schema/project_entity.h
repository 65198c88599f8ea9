#pragma once

// A project: a folder of generated media that the library follows (its path and bookmark, when it
// was last opened or pinned, the subfolder and image last selected). Its media, history entries,
// collections and saved views go with it when it is deleted.
//
// Threads: the main context's projects live on the GUI thread, where the picker, the project
// service and the project window read and change them; the folder scan, the media operations, the
// thumbnail service and a project's deletion read (and the deletion removes) their own copies in
// background contexts, each on the worker thread of its task. Like every record it is held and
// changed only on the thread of the object context that fetched or inserted it; other contexts'
// saves reach the main context's copy on the GUI thread (mergeChanges).

#include "Vardel/store/engine/managed_object.h"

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

    bool isPinned() const { return pinnedAt().has_value(); }

protected:
    void awakeFromInsert() override;
};

}  // namespace vardel
