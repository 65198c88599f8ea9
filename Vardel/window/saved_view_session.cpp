/*
 * Moves queries between a window's host and its stored views, and tracks the open view and the
 * name prompt. Opening remembers the host's query once, and closing either hands it back or
 * forgets it. Changes to this state are announced by shownChange before the fields are written, so
 * a directly connected slot still reads the old values. Failed lookups and refused service calls
 * return early and leave the state as it was.
 */
#include "Vardel/window/saved_view_session.h"

#include "Vardel/store/engine/object_context.h"
#include "Vardel/store/schema/saved_view_entity.h"
#include "Vardel/library/saved_view_service.h"

namespace vardel {

SavedViewQuery savedViewQuery(const BrowsingQuery& query) {
    return SavedViewQuery{query.searchText, query.sortField, query.sortAscending, query.filterState};
}

QString SavedViewPrompt::identity() const {
    if (const auto* r = rename()) return QStringLiteral("rename-") + r->id.toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("save");
}

SavedViewSession::SavedViewSession(SavedViewService& service, const QUuid& projectID, QObject* parent)
    : QObject(parent), service_(service), projectID_(projectID) {
    // Only announces the deletion: openID_ and the return query stay set until close or
    // closeKeepingQuery is called.
    connect(&service, &SavedViewService::deleted, this, [this](const QUuid& id) {
        if (openID_ == id) Q_EMIT openViewDeleted();
    });
}

SavedViewSession::~SavedViewSession() = default;

std::shared_ptr<SavedViewEntity> SavedViewSession::find(const QUuid& id) const {
    return service_.context().fetchFirst<SavedViewEntity>(Predicate::compare("id", CompareOp::equal, uuidBlob(id)));
}

bool SavedViewSession::belongsToProject(const QUuid& id) const {
    const auto view = find(id);
    return view && uuidFromValue(view->value(SavedViewEntity::aProject)) == projectID_;
}

// If the window has query Q and view A, then view B is opened, the return query stays Q, because
// it is taken only while empty. openID_ is set before the host applies the query, so the host
// already sees the view as open.
void SavedViewSession::open(const QUuid& id) {
    const auto view = find(id);
    if (!view || uuidFromValue(view->value(SavedViewEntity::aProject)) != projectID_) return;
    if (!host_) return;
    const SavedViewQuery stored = SavedViewQuery::of(*view);
    if (!returnQuery_) returnQuery_ = savedViewQuery(host_->currentQuery());
    Q_EMIT shownChange();
    openID_ = id;
    host_->applySavedViewQuery(stored);
}

// The state is cleared before the host applies the old query, so a call back into the session
// finds no view open. Without a host the return query is dropped.
void SavedViewSession::close() {
    if (!openID_) return;
    const std::optional<SavedViewQuery> back = std::move(returnQuery_);
    Q_EMIT shownChange();
    openID_.reset();
    returnQuery_.reset();
    if (back && host_) host_->applySavedViewQuery(*back);
}

bool SavedViewSession::closeKeepingQuery() {
    if (!openID_) return false;
    Q_EMIT shownChange();
    openID_.reset();
    returnQuery_.reset();
    return true;
}

void SavedViewSession::beginSavePrompt() {
    Q_EMIT shownChange();
    prompt_ = SavedViewPrompt{SavedViewPrompt::Save{}};
}

void SavedViewSession::beginRenamePrompt(const QUuid& id) {
    const auto view = find(id);
    if (!view) return;
    Q_EMIT shownChange();
    prompt_ = SavedViewPrompt{SavedViewPrompt::Rename{id, view->name()}};
}

void SavedViewSession::cancelPrompt() {
    Q_EMIT shownChange();
    prompt_.reset();
}

std::optional<QUuid> SavedViewSession::save(const QString& name) {
    if (!host_) return std::nullopt;
    const auto view = service_.createSavedView(name.toStdString(), savedViewQuery(host_->currentQuery()), projectID_);
    if (!view) return std::nullopt;
    Q_EMIT shownChange();
    prompt_.reset();
    return view->id();
}

// The prompt is cleared only after the service accepted the name. The second signal follows the
// reset, so direct slots can also read the empty prompt.
bool SavedViewSession::rename(const QUuid& id, const QString& name) {
    const auto view = find(id);
    if (!view || !service_.rename(view, name.toStdString())) return false;
    Q_EMIT shownChange();
    prompt_.reset();
    Q_EMIT shownChange();
    return true;
}

// The return query is untouched, so close still goes back to the query from before the view was
// opened.
std::optional<std::string> SavedViewSession::saveCurrentQuery(const QUuid& id) {
    const auto view = find(id);
    if (!view || !host_) return std::nullopt;
    if (!service_.updateQuery(view, savedViewQuery(host_->currentQuery()))) return std::nullopt;
    return view->name();
}

void SavedViewSession::deleteView(const QUuid& id) {
    if (const auto view = find(id)) service_.deleteSavedView(view);
}

}  // namespace vardel

#include "moc_saved_view_session.cpp"
