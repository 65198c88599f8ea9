#pragma once

// The collections of one project window: which collection it shows, which collections the project
// has, adding the selection (or media dragged from the browser) to a collection, removing media
// from the collection shown, and making, renaming and deleting collections, each with an undo step
// on the window's undo stack and, for additions, a status toast. GUI thread only.

#include "Vardel/library/collection_service.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUndoStack>
#include <QUuid>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QMimeData;

namespace vardel {

class CollectionEntity;
class ProjectWindowState;
struct ChangeSet;

// The collection-name sheet to show.
struct CollectionPrompt {
    struct Create {
        std::vector<QUuid> mediaIDs;  // put into the new collection (may be empty)
        friend bool operator==(const Create&, const Create&) = default;
    };
    struct Rename {
        QUuid id;
        std::string currentName;
        friend bool operator==(const Rename&, const Rename&) = default;
    };
    std::variant<Create, Rename> value;

    // "create", or "rename-" and the collection's UUID.
    QString identity() const;
    friend bool operator==(const CollectionPrompt&, const CollectionPrompt&) = default;
};

// The last answers of three collection lookups, kept until a save touches collections (or deletes
// media, which can leave collections).
class CollectionLookups : public QObject {
    Q_OBJECT
public:
    explicit CollectionLookups(CollectionService& service, QObject* parent = nullptr);

    std::vector<std::shared_ptr<CollectionEntity>> collections(const QUuid& projectID);
    std::shared_ptr<CollectionEntity> collection(const QUuid& id);
    QSet<QUuid> collectionIDs(const QSet<QUuid>& mediaIDs, const QUuid& projectID);

    static bool affectsCollections(const ChangeSet& changes);
    void invalidate();

Q_SIGNALS:
    // The answers were dropped after a save elsewhere; readers ask again.
    void invalidated();

private:
    CollectionService& service_;
    std::optional<std::pair<QUuid, std::vector<std::shared_ptr<CollectionEntity>>>> list_;
    std::optional<std::pair<QUuid, std::shared_ptr<CollectionEntity>>> single_;
    std::optional<std::pair<QSet<QUuid>, QSet<QUuid>>> holding_;
};

class CollectionsModel : public QObject {
    Q_OBJECT
public:
    explicit CollectionsModel(CollectionService& service, QObject* parent = nullptr);
    ~CollectionsModel() override;

    CollectionService& service() const { return service_; }
    CollectionLookups& lookups() { return lookups_; }

    // Keeps the window weakly and follows collection deletions.
    void attach(ProjectWindowState* window);
    // The window's undo stack, held weakly.
    void setUndoStack(QUndoStack* stack) { undoStack_ = stack; }
    QUndoStack* undoStack() const { return undoStack_; }

    const std::optional<CollectionPrompt>& prompt() const { return prompt_; }
    void setPrompt(const std::optional<CollectionPrompt>& prompt);
    // The create prompt of the new-collection commands, with the action targets.
    void beginCreatePrompt();

    // The window's action targets, shown ones in display order first.
    std::vector<QUuid> orderedSelectionIDs() const;
    std::vector<std::shared_ptr<CollectionEntity>> collectionsOfActiveProject();
    std::shared_ptr<CollectionEntity> activeCollection();
    bool canRemoveSelectionFromCollection();

    // Adds the media (none: the ordered selection) to the collection, shows the outcome as a toast
    // and registers "Add to Collection" for what was added. True when the save worked and at least
    // one id was a media of the project.
    bool addSelection(const std::optional<std::vector<QUuid>>& mediaIDs, const QUuid& collectionID);
    // Adds the media of a drag this application started; a drop from elsewhere adds nothing.
    bool handleMediaDrop(const QUuid& collectionID, const QMimeData& drop);
    // Removes media; when the window shows that collection the removed media leave the selection.
    void removeMedia(const std::vector<QUuid>& mediaIDs, const QUuid& collectionID);
    void startRename(const QUuid& collectionID);
    // Creates or renames; true when the sheet may close.
    bool commitPrompt(const CollectionPrompt& prompt, const QString& name);
    void deleteCollection(const QUuid& collectionID);

    // The undo steps' work (public for the steps).
    std::vector<QUuid> removeMembers(const QUuid& collectionID, const std::vector<QUuid>& ids);
    std::vector<QUuid> addMembers(const QUuid& collectionID, const std::vector<QUuid>& ids);
    bool deleteForUndo(const QUuid& collectionID);
    bool restoreForUndo(const CollectionService::Snapshot& snapshot);
    void showLibrarySection();

Q_SIGNALS:
    void changed();

private:
    void collectionDeleted(const QUuid& id);
    void toast(const QString& message);

    CollectionService& service_;
    std::optional<CollectionPrompt> prompt_;
    QPointer<QUndoStack> undoStack_;
    QPointer<ProjectWindowState> window_;
    CollectionLookups lookups_;
};

// The toast texts of an addition, with the Unicode quotes and apostrophes of the application.
namespace collection_texts {
QString added(int count, const QString& name);
QString alreadyIn(int foundCount, const QString& name);
QString notInProject(int givenCount, const QString& name);
QString couldNotAdd(const QString& name);
}  // namespace collection_texts

}  // namespace vardel
