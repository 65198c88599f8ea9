#include "Vardel/window/live_media_record.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/schema/media_entity.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/window/selection_model.h"

namespace vardel {

std::shared_ptr<MediaEntity> liveMediaRecord(ObjectContext& context, const QUuid& id) {
    try {
        auto object = context.objectWithId(MediaEntity::entityName, id);
        if (!object || !isLive(object.get())) return nullptr;
        return std::static_pointer_cast<MediaEntity>(object);
    } catch (const std::exception& error) {
        AppLogger::ui().error("Could not find image {}: {}", id.toString(QUuid::WithoutBraces).toStdString(),
                              priv(std::string(error.what())));
        return nullptr;
    }
}

}  // namespace vardel
