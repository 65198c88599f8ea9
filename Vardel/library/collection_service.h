#pragma once

// Collections: named sets of media of one project. The single place where collections are made,
// renamed, filled, emptied, deleted and restored after an undo. Runs on the GUI thread against the
// main context and saves after every change (label "Collection").

#include <QObject>
#include <QSet>
#include <QUuid>

#include <QDateTime>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel {

class CollectionEntity;
class MediaEntity;
class ObjectContext;
class ProjectEntity;
struct SortDescriptor;

class CollectionService : public QObject {
    Q_OBJECT
public:
    // A copy of one collection for undo and redo.
    struct Snapshot {
        QUuid id;
        std::string name;
        std::optional<QDateTime> createdAt;
        QUuid projectID;
        QSet<QUuid> mediaIDs;

        // None for a collection without a project.
        static std::optional<Snapshot> of(CollectionEntity& collection);
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    struct AddMediaResult {
        std::vector<QUuid> added;  // ids newly added
        int matchedCount = 0;      // requested media found in the collection's project
        bool saveFailed = false;
        friend bool operator==(const AddMediaResult&, const AddMediaResult&) = default;
    };

    explicit CollectionService(ObjectContext& context, QObject* parent = nullptr);

    ObjectContext& context() const { return context_; }
    // Reads of collection records made so far.
    int readCount() const { return readCount_; }

    // Name in file-manager order, then creation date.
    static std::vector<SortDescriptor> defaultSortDescriptors();

    std::vector<std::shared_ptr<CollectionEntity>> collections(const QUuid& projectId);
    // Ids of the project's collections that hold every one of the media.
    QSet<QUuid> collectionsContainingAll(const QSet<QUuid>& mediaIds, const QUuid& projectId);
    std::shared_ptr<CollectionEntity> collection(const QUuid& id);

    // None for a blank name, an unknown project or a failed save.
    std::shared_ptr<CollectionEntity> create(std::string_view name, const QUuid& projectId,
                                             const std::vector<QUuid>& mediaIds,
                                             const std::optional<QUuid>& id = std::nullopt,
                                             const std::optional<QDateTime>& createdAt = std::nullopt);
    // True when the trimmed name was already the name or the new name was saved; a failed save
    // puts the stored name back.
    bool rename(const std::shared_ptr<CollectionEntity>& collection, std::string_view name);
    // True when the deletion was saved; then emits deleted.
    bool remove(const std::shared_ptr<CollectionEntity>& collection);
    AddMediaResult addMedia(const std::vector<QUuid>& mediaIds, const std::shared_ptr<CollectionEntity>& collection);
    std::vector<QUuid> removeMedia(const std::vector<QUuid>& mediaIds,
                                   const std::shared_ptr<CollectionEntity>& collection);
    // The collection of the snapshot: the existing one, or one made again with its id and date.
    std::shared_ptr<CollectionEntity> restore(const Snapshot& snapshot);
    // The project's media with those ids; ids of other projects' media are not found.
    std::vector<std::shared_ptr<MediaEntity>> media(const std::vector<QUuid>& ids, const QUuid& projectId);

signals:
    void deleted(const QUuid& collectionId);

private:
    ObjectContext& context_;
    int readCount_ = 0;
};

}  // namespace vardel
