#pragma once

// Undo steps for the saved views' "Delete" and "Update to Current Filters": a deleted view comes
// back under its own id, name, query and creation date; an updated one gets its stored query back.

#include "Vardel/browsing/saved_view_query.h"

#include <QDateTime>
#include <QUndoCommand>
#include <QUuid>

#include <optional>
#include <string>

namespace vardel {

class SavedViewEntity;
class SavedViewService;
class SavedViewSession;

struct SavedViewSnapshot {
    QUuid id;
    QUuid projectID;
    std::string name;
    std::optional<std::string> queryData;
    std::optional<QDateTime> createdAt;
    static SavedViewSnapshot of(SavedViewEntity& view);
    // Puts the view back into the library; false when that could not be saved.
    bool restore(SavedViewService& service) const;
};

class SavedViewDeleteStep : public QUndoCommand {
public:
    SavedViewDeleteStep(SavedViewSession& session, SavedViewService& service, SavedViewSnapshot snapshot);
    void undo() override;
    void redo() override;

private:
    SavedViewSession& session_;
    SavedViewService& service_;
    SavedViewSnapshot snapshot_;
    bool first_ = true;
};

class SavedViewUpdateStep : public QUndoCommand {
public:
    SavedViewUpdateStep(SavedViewSession& session, SavedViewService& service, const QUuid& id, SavedViewQuery before,
                        SavedViewQuery after);
    void undo() override;
    void redo() override;

private:
    void apply(const SavedViewQuery& query);
    SavedViewSession& session_;
    SavedViewService& service_;
    QUuid id_;
    SavedViewQuery before_;
    SavedViewQuery after_;
    bool first_ = true;
};

}  // namespace vardel
