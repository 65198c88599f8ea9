#include "Vardel/sidebar/saved_view_undo.h"

#include "Vardel/support/app_logger.h"
#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/engine/predicate.h"
#include "Vardel/store/schema/project_entity.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/library/saved_view_service.h"
#include "Vardel/window/saved_view_session.h"

namespace vardel {

SavedViewSnapshot SavedViewSnapshot::of(SavedViewEntity& view) {
    SavedViewSnapshot s;
    s.id = view.id();
    if (const auto project = view.relatedObject("project")) s.projectID = project->id();
    s.name = view.name();
    s.queryData = view.queryData();
    s.createdAt = view.createdAt();
    return s;
}

bool SavedViewSnapshot::restore(SavedViewService& service) const {
    auto& context = service.context();
    try {
        const auto project =
            context.fetchFirst<ProjectEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(projectID)));
        if (!project) return false;
        auto view = context.insert<SavedViewEntity>();
        view->setId(id);
        view->setName(name);
        view->setQueryData(queryData);
        view->setCreatedAt(createdAt);
        view->setRelatedObject("project", project);
        context.save();
        return true;
    } catch (const std::exception& error) {
        AppLogger::coreData().error("Could not restore a saved view: {}", priv(std::string(error.what())));
        context.rollback();
        return false;
    }
}

SavedViewDeleteStep::SavedViewDeleteStep(SavedViewSession& session, SavedViewService& service,
                                         SavedViewSnapshot snapshot)
    : QUndoCommand(QStringLiteral("Delete Saved View")), session_(session), service_(service),
      snapshot_(std::move(snapshot)) {}

void SavedViewDeleteStep::undo() { snapshot_.restore(service_); }

void SavedViewDeleteStep::redo() {
    // The first redo is the deletion the user already made.
    if (std::exchange(first_, false)) return;
    session_.deleteView(snapshot_.id);
}

SavedViewUpdateStep::SavedViewUpdateStep(SavedViewSession& session, SavedViewService& service, const QUuid& id,
                                         SavedViewQuery before, SavedViewQuery after)
    : QUndoCommand(QStringLiteral("Update to Current Filters")), session_(session), service_(service), id_(id),
      before_(std::move(before)), after_(std::move(after)) {}

void SavedViewUpdateStep::apply(const SavedViewQuery& query) {
    if (const auto view = session_.find(id_)) service_.updateQuery(view, query);
}

void SavedViewUpdateStep::undo() { apply(before_); }

void SavedViewUpdateStep::redo() {
    if (std::exchange(first_, false)) return;
    apply(after_);
}

}  // namespace vardel
