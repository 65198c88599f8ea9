#include "Vardel/library/saved_view_service.h"

#include "Vardel/store/engine/context_save.h"
#include "Vardel/store/engine/fetch_request.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/support/text_folding.h"

namespace vardel {

namespace {
constexpr std::string_view saveLabel = "Saved view";
}

SavedViewService::SavedViewService(ObjectContext& context, QObject* parent) : QObject(parent), context_(context) {}

std::vector<SortDescriptor> SavedViewService::defaultSortDescriptors() {
    return {{"name", true, true}, {"createdAt", true, false}};
}

std::shared_ptr<SavedViewEntity> SavedViewService::createSavedView(std::string_view name, const SavedViewQuery& query,
                                                                   const QUuid& projectId) {
    const std::string trimmed = trimmedWhitespace(name);
    if (trimmed.empty()) return nullptr;
    const auto project =
        context_.fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(projectId)));
    if (!project) return nullptr;
    auto view = context_.insert<SavedViewEntity>();
    view->setName(trimmed);
    view->setQueryData(query.encode());
    view->setRelatedObject("project", project);
    if (!saveIfChanged(context_, saveLabel)) {
        context_.deleteObject(view);
        return nullptr;
    }
    return view;
}

bool SavedViewService::rename(const std::shared_ptr<SavedViewEntity>& view, std::string_view name) {
    const std::string trimmed = trimmedWhitespace(name);
    if (trimmed.empty()) return false;
    const std::string old = view->name();
    if (trimmed == old) return true;
    view->setName(trimmed);
    if (!saveIfChanged(context_, saveLabel)) {
        view->setName(old);
        return false;
    }
    return true;
}

bool SavedViewService::updateQuery(const std::shared_ptr<SavedViewEntity>& view, const SavedViewQuery& query) {
    if (SavedViewQuery::of(*view) == query) return true;
    const auto old = view->queryData();
    view->setQueryData(query.encode());
    if (!saveIfChanged(context_, saveLabel)) {
        view->setQueryData(old);
        return false;
    }
    return true;
}

bool SavedViewService::deleteSavedView(const std::shared_ptr<SavedViewEntity>& view) {
    const QUuid id = view->id();
    context_.deleteObject(view);
    if (!saveIfChanged(context_, saveLabel)) return false;
    emit deleted(id);
    return true;
}

}  // namespace vardel

#include "moc_saved_view_service.cpp"
