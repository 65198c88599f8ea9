#pragma once

// Saved views: named searches of one project. Creates them, renames them, replaces their query and
// announces deleted views. Runs on the GUI thread against the main context (label "Saved view").

#include "Vardel/browsing/saved_view_query.h"

#include <QObject>
#include <QUuid>

#include <memory>
#include <string_view>
#include <vector>

namespace vardel {

class ObjectContext;
class SavedViewEntity;
struct SortDescriptor;

class SavedViewService : public QObject {
    Q_OBJECT
public:
    explicit SavedViewService(ObjectContext& context, QObject* parent = nullptr);

    ObjectContext& context() const { return context_; }

    // Name in file-manager order, then creation date.
    static std::vector<SortDescriptor> defaultSortDescriptors();

    // None for a blank name, an unknown project or a failed save.
    std::shared_ptr<SavedViewEntity> createSavedView(std::string_view name, const SavedViewQuery& query,
                                                     const QUuid& projectId);
    // True when the view ends with that (trimmed) name saved; a failed save puts the stored name back.
    bool rename(const std::shared_ptr<SavedViewEntity>& view, std::string_view name);
    // True when the view ends with that query saved; a failed save puts the stored query back.
    bool updateQuery(const std::shared_ptr<SavedViewEntity>& view, const SavedViewQuery& query);
    // Deletes the view and, once that is saved, emits deleted. False when the save failed.
    bool deleteSavedView(const std::shared_ptr<SavedViewEntity>& view);

signals:
    void deleted(const QUuid& savedViewId);

private:
    ObjectContext& context_;
};

}  // namespace vardel
