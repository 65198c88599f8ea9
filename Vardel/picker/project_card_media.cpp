#include "Vardel/picker/project_card_media.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/library_store.h"
#include "Vardel/store/engine/managed_object.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/support/pool_handover.h"

#include <QtConcurrent/QtConcurrentRun>

namespace vardel::ProjectCardData {

QHash<QUuid, Media> readMedia(const std::vector<QUuid>& projects, const std::shared_ptr<LibraryStore>& store) {
    QHash<QUuid, Media> out;
    if (!store || projects.empty()) return out;
    std::unique_ptr<ObjectContext> context;
    try {
        context = store->newBackgroundContext();
    } catch (const std::exception& e) {
        AppLogger::coreData().error("Could not open a context for the project covers: {}", e.what());
        return out;
    }
    // One pass over the media for every count.
    QHash<QUuid, qint64> counts;
    bool counted = false;
    try {
        FetchRequest all;
        all.entityName = std::string(MediaEntity::entityName);
        for (const auto& row : context->fetchValues(all, {"project"}))
            if (auto project = uuidFromValue(row.at(0))) ++counts[*project];
        counted = true;
    } catch (const std::exception&) {
        counted = false;
    }
    for (const QUuid& project : projects) {
        Media media;
        if (counted) {
            media.itemCount = counts.value(project, 0);
        } else {
            try {
                FetchRequest request;
                request.entityName = std::string(MediaEntity::entityName);
                request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(project));
                media.itemCount = context->count(request);
            } catch (const std::exception&) {
                media.itemCount = 0;
            }
        }
        if (media.itemCount > 0) {
            try {
                FetchRequest request;
                request.entityName = std::string(MediaEntity::entityName);
                request.predicate = Predicate::compare("project", CompareOp::equal, uuidBlob(project));
                request.sortDescriptors = {{"fileDate", false}};
                request.fetchLimit = 3;
                for (const auto& record : context->fetch<MediaEntity>(request))
                    media.covers.push_back(TileRecord::from(*record));
            } catch (const std::exception&) {
                media.covers.clear();
            }
        }
        out.insert(project, std::move(media));
    }
    return out;
}

QFuture<QHash<QUuid, Media>> media(std::vector<QUuid> projects, std::shared_ptr<LibraryStore> store) {
    return runHandedOver([projects = std::move(projects), store = std::move(store)] { return readMedia(projects, store); });
}

}  // namespace vardel::ProjectCardData
